#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/serve.h"

namespace serve {

// Who a plugin is, stated once. The name is the transaction identifier of
// the plugin's own log entries and, in upper case, the service name of every
// log line ("kv-plugin", "KV-PLUGIN"); it names the default configuration
// file (kv_plugin_cfg.json) and, with the version, the /version report and
// the start and stop entries.
struct PluginInfo {
  std::string Name;     // "kv-plugin"
  std::string Version;  // "1.0.0"
};

// The /version report of a plugin, compact JSON without a line end: its name
// and version, and the library's own report (app::WriteVersion) under
// "library", or null when that cannot be made:
//   {"name":"kv-plugin","version":"1.0.0","library":{"name":"vesh-plugin.exe",...}}
std::string VersionReport(const PluginInfo& info);

// What a plugin hands RunPlugin.
struct PluginSetup {
  PluginInfo Info;
  // The routes (serve.h); the records must outlive RunPlugin.
  std::vector<protocol::Route*> Routes;
  // When set, called once before serving with the text of the configuration
  // file ("{}" when the plugin runs without one), so that the plugin reads
  // its own members there (with base::DecodeJsonRecord or
  // serve::DecodeJsonObject, for instance). An error it returns, or a throw,
  // ends the start-up.
  std::function<base::Error(std::string_view configJson)> Configure;
  // The loop's options; an unset VersionReport answers with
  // VersionReport(Info), an unset Handshake with Info's name and version.
  ServeOptions Options;
};

// RunPlugin's exit statuses, for a host to tell apart why a plugin ended.
// Standard input ended, or a stop (SIGTERM, SIGINT) was served to its end.
inline constexpr int ExitOk = 0;
// The plugin's own failure: start-up, configuration, an invalid route, a
// write error on its output (the host gone), a throw that escaped.
inline constexpr int ExitFailure = 1;
// The plugin ended the stream because a request could not be framed: it was
// answered (400, 413 or 431) with "Connection: close".
inline constexpr int ExitUnframed = 2;
// A stop whose shutdown grace (ServeOptions::ShutdownGrace) ran out: a
// handler ignored its stop token, or the host did not read the last answers.
inline constexpr int ExitGraceExpired = 3;

// The whole of a plugin's main, in this order:
//   0. hands argc and argv to util::SetArguments (process name, arguments)
//      and opens /dev/null on any of descriptors 0, 1 and 2 that is closed
//      (base::EnsureStandardDescriptors), so that a plugin started without
//      standard input finds it at its end and stops with status 0;
//   1. moves standard output aside for the responses (ProtectStdout), so
//      that stray prints land on standard error;
//   2. ignores SIGPIPE, so that a host gone early is a write error;
//   3. creates the process logger on standard error (INFO, the service name
//      from Info);
//   4. loads the configuration as the plugin executable does: the file named
//      by argument 1 (a missing or empty one: the default file in the working
//      directory), the two environment variables beneath it; sets the
//      logger's level and sizes from it, and calls Configure. Without
//      argument 1 and without the default file, it runs on the defaults
//      instead and says so in an INFO entry ("No configuration file
//      kv_plugin_cfg.json: running on the defaults"); a file that was named
//      or is there must be read;
//   5. logs "Starting KV-PLUGIN 1.0.0", serves standard input until it ends
//      or SIGTERM or SIGINT comes (ServeStdio), logs "Stopping KV-PLUGIN
//      1.0.0".
// Returns the exit status: ExitOk after serving; ExitFailure when a step
// fails, with the reason on standard error ("error while reading config:
// ...") or, once the logger is up, in an ERROR entry ("Serving stopped:
// ..."), also for a route that is invalid or an output that cannot be
// written; ExitUnframed, after a WARN entry ("Serving stopped: ..."), when
// serving ended on a request it could not frame. When a stop's grace runs
// out the process ends with ExitGraceExpired without returning. Nothing
// thrown escapes.
int RunPlugin(int argc, const char* const* argv, const PluginSetup& setup);

}  // namespace serve
