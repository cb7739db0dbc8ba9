#include "vesh/serve/plugin.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "vesh/app/version.h"
#include "vesh/base/ascii.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/config/config.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"
#include "vesh/serve/internal/exception_text.h"
#include "vesh/serve/internal/serve_checked.h"
#include "vesh/serve/json_response.h"
#include "vesh/serve/stdout_guard.h"

namespace serve {
namespace {

constexpr std::string_view kServeErrorCode = "Serve-Error";

// Start-up failures: descriptor 1 leads to standard error by now, and the
// protocol stream must not carry them anyway.
int fail(std::string_view what, std::string_view reason) {
  base::FdOutputStream err(STDERR_FILENO);
  (void)err.Write(std::string(what) + std::string(reason) + "\n");
  return ExitFailure;
}

logger::Config loggerConfig(const std::string& service, logger::LogLevel level,
                            std::int64_t maxSize, std::int64_t maxBackups) {
  logger::Config c;
  c.LogLevel = level;
  c.MaxSize = maxSize;
  c.MaxBackups = maxBackups;
  c.ServiceName = service;
  c.Destination = logger::STDERR;
  return c;
}

// "kv-plugin" reads kv_plugin_cfg.json, as vesh-plugin reads vesh_plugin_cfg.json.
std::string defaultConfigFile(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_cfg.json";
}

// No file, nor a link, by that name; a file that cannot be read is there.
bool absent(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

int run(int argc, const char* const* argv, const PluginSetup& setup) {
  auto [guard, guardErr] = ProtectStdout();
  if (guardErr) return fail("error while protecting standard output: ", guardErr.message());
  std::signal(SIGPIPE, SIG_IGN);

  const PluginInfo& info = setup.Info;
  const std::string service = base::AsciiToUpper(info.Name);
  if (auto [log, err] = logger::Create(loggerConfig(service, logger::INFO, 10, 1)); err) {
    return fail("error while initializing a logger: ", err.message());
  }
  const bool named = argc > 1 && argv[1] != nullptr && argv[1][0] != '\0';
  const std::string path = named ? argv[1] : defaultConfigFile(info.Name);
  // A plugin started bare, with no file of its own beside it, runs on the
  // defaults; a file that was named, or is there, must be read.
  const bool bare = !named && absent(path);
  std::shared_ptr<config::VeshPluginConfig> cfg = std::make_shared<config::VeshPluginConfig>();
  if (!bare) {
    auto [loaded, cfgErr] = config::LoadConfig(path);
    if (cfgErr) return fail("error while reading config: ", cfgErr.message());
    cfg = loaded;
  }
  // From zero values, as vesh-plugin updates its logger.
  logger::Update(loggerConfig(service, cfg->LogLevel, cfg->MaxLogFileSizeInMB,
                              static_cast<std::int64_t>(cfg->OldLogFileToKeep)));
  logger::Log& log = logger::Get();
  if (bare) log.Info(info.Name, "No configuration file %s: running on the defaults", {path});
  if (setup.Configure) {
    auto [json, readErr] = bare ? base::Result<std::string>{"{}", {}} : config::readFileFunc(path);
    const base::Error err = readErr ? readErr : setup.Configure(json);
    if (err) {
      log.Error(info.Name, config::ConfigErrorCode, "Configuring %s failed: %+v", {service, err});
      return ExitFailure;
    }
  }

  ServeOptions options = setup.Options;
  if (!options.VersionReport) options.VersionReport = [&info] { return VersionReport(info); };
  if (!options.Handshake) options.Handshake = HandshakeInfo{info.Name, info.Version};
  log.Info(info.Name, "Starting %s %s", {service, info.Version});
  const internal::Outcome served = internal::serveStdio(setup.Routes, guard, options);
  if (served.err && served.unframed) {
    // The host's fault, not the plugin's: the request could not be framed.
    log.Warn(info.Name, "Serving stopped: %+v", {served.err});
    return ExitUnframed;
  }
  if (served.err) {
    log.Error(info.Name, kServeErrorCode, "Serving stopped: %+v", {served.err});
    return ExitFailure;
  }
  log.Info(info.Name, "Stopping %s %s", {service, info.Version});
  return ExitOk;
}

}  // namespace

std::string VersionReport(const PluginInfo& info) {
  JsonResponse json;
  json.StartObject().Key("name").String(info.Name).Key("version").String(info.Version);
  base::StringOutputStream library;
  json.Key("library");
  if (app::WriteVersion(library)) {
    json.Null();
  } else {
    json.RawValue(library.data());
  }
  auto [text, err] = json.EndObject().Text();
  return err ? R"({"error":"version report unavailable"})" : text;
}

int RunPlugin(int argc, const char* const* argv, const PluginSetup& setup) {
  util::SetArguments(argc, argv);
  // Before any descriptor is made: a closed standard descriptor would lend
  // its number to the next one (a pipe taken for standard input).
  if (const base::Error err = base::EnsureStandardDescriptors()) {
    return fail("error while opening the standard descriptors: ", err.message());
  }
  // A throw from the plugin's own start-up code (Configure) or one that
  // Serve could not turn into an answer ends the plugin with a reason, not
  // with std::terminate.
  try {
    return run(argc, argv, setup);
  } catch (...) {
    return fail("plugin stopped by ", internal::currentExceptionText());
  }
}

}  // namespace serve
