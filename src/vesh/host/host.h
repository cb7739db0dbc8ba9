#pragma once

// The host side of the plugin protocol: starts a plugin executable, sends it
// HTTP/1.1 requests on its standard input, reads the answers from its
// standard output, hands its standard error on line by line, and watches the
// process (deadlines, exit, restart, stop).
//
//   host::PluginOptions options;
//   options.Executable = "/opt/plugins/kv-plugin";
//   options.ConfigPath = "/etc/kv/kv_plugin_cfg.json";
//   options.RequestTimeout = std::chrono::seconds(5);
//   host::Plugin plugin(options);
//   if (base::Error err = plugin.Start()) ...
//   host::Request put{"PUT", "/kv/a", {}, "hi"};
//   auto [res, err] = plugin.RoundTrip(put);
//
// Pipelining: Send queues a request and returns at once; Receive returns the
// answers in the order of the requests. Nothing is written or read between
// calls: Send, Receive, Pump, WaitExit and Stop do the work, writing
// requests, reading answers and draining standard error together, so
// neither side can block the other however much either sends. A new
// process gets one request at a time until it has framed an answer by its
// length ("Content-Length" or chunked): an answer without a length runs to
// the end of the plugin's output and would swallow the answers behind it.
// Such an answer ends the process; the host closes the plugin's input once
// the request is out, so a plugin that serves until the end of its input
// finishes the answer, and the next Send starts a new process.
//
// One thread at a time per Plugin; the class starts no thread of its own.
// Writing to a plugin that has gone never raises SIGPIPE in the host (a host
// that ignores SIGPIPE saves three system calls per write).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/host/request.h"
#include "vesh/host/response.h"

namespace host {

namespace internal {
class Channel;
class StderrLines;
}  // namespace internal

// How a plugin process ended.
struct ExitStatus {
  int Code = 0;    // the exit status, when it exited
  int Signal = 0;  // the signal that ended it, else 0
  bool Success() const { return Signal == 0 && Code == 0; }
  // "exited with status 3", "killed by signal SIGSEGV (Segmentation fault)".
  std::string Describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// When a plugin that failed is started again: never, or at the next Send
// after a failure (a crash, an exit or a closed output with requests
// outstanding, a missed deadline, a malformed answer), after a delay that
// starts at FirstDelay and doubles with each failure in a row up to
// MaxDelay. An answer resets the count. MaxRestarts bounds the restarts in a
// row (0: no bound).
struct RestartPolicy {
  enum class When { kNever, kOnFailure };
  When Restart = When::kNever;
  std::chrono::milliseconds FirstDelay{100};
  std::chrono::milliseconds MaxDelay{10'000};
  int MaxRestarts = 0;
};

struct PluginOptions {
  // The plugin program: a path (relative ones from the host's working
  // folder), or a bare name looked up in PATH.
  std::string Executable;
  // Argument 1 and argument 2 of the plugin. Both are left off when empty;
  // an empty ConfigPath is passed as "" when a LogPath follows it.
  std::string ConfigPath;
  std::string LogPath;
  // "NAME=value" entries for the plugin's environment, added to the host's
  // own (replacing a variable of the same name) or, with InheritEnvironment
  // false, the whole environment.
  std::vector<std::string> Environment;
  bool InheritEnvironment = true;
  // The plugin's working folder; empty: the host's.
  std::string WorkingDirectory;

  // Receives each line of the plugin's standard error, without its line end,
  // while the host is in a call. A line longer than MaxStderrLine bytes comes
  // in pieces of that size.
  std::function<void(std::string_view line)> OnStderrLine;
  std::size_t MaxStderrLine = 4096;
  // How many of the last lines are kept for error reports and StderrTail().
  std::size_t StderrTailLines = 10;

  // Each answer must arrive within this time of its Send, of the answer
  // before it and of the Receive that waits for it, whichever is last (0: no
  // deadline). A missed deadline stops the plugin.
  std::chrono::milliseconds RequestTimeout{0};
  ResponseLimits Limits;
  RestartPolicy Restart;
  // Stop: standard input is closed, then SIGTERM follows after StopGrace
  // and SIGKILL after TermGrace more.
  std::chrono::milliseconds StopGrace{2000};
  std::chrono::milliseconds TermGrace{2000};
};

class Plugin {
 public:
  explicit Plugin(PluginOptions options);
  // Stops the plugin (see Stop) if it runs.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Starts the plugin process. Fails, with no process left behind, when the
  // program cannot be run: "start plugin <path>: No such file or
  // directory", "...: Permission denied", also for a working folder that
  // cannot be entered. Stops a plugin that already runs first.
  base::Error Start();

  // Queues `request` and returns its X-Request-Id (its own, or a fresh one
  // unique to this Plugin). Starts the plugin again first when it ended
  // after an answer that closed its stream, or when it failed and the
  // restart policy allows it (this may wait for the back-off delay). Fails
  // when the request cannot be encoded (see EncodeRequestHead), when the
  // plugin was never started or was stopped, or when it failed and may not
  // be restarted (the error then tells why it failed).
  base::Result<std::string> Send(const Request& request);
  // Queues `bytes` unchecked, as one request whose answer is read as the
  // answer to `method`; returns an empty id, and the answer's X-Request-Id
  // is not checked. For testing how a plugin copes with broken input.
  base::Result<std::string> SendRaw(std::string bytes, std::string method = "GET");

  // Waits for the answer to the oldest request not yet received and returns
  // it, with Response::RequestId set. An answer carrying the X-Request-Id
  // of another request in flight is a failure (answers out of order).
  //
  // Fails for this request and every one queued after it, and stops the
  // plugin, when: the plugin exits or closes its standard output before
  // answering, the deadline passes, the answer is malformed, or a body
  // stream fails. The text names the cause, how the process ended ("killed
  // by signal SIGSEGV (Segmentation fault)") and its last standard error
  // lines. A body past Limits.MaxBodyBytes fails with kind kTooLarge for
  // that request only; the value then holds status and headers. Fails with
  // "no request in flight" when there is nothing to wait for.
  base::Result<Response> Receive();

  // Send followed by Receive.
  base::Result<Response> RoundTrip(const Request& request);

  // Does the waiting work that is possible now without blocking: writes
  // queued requests, reads answers and standard error. A host that is idle
  // for long while its plugin logs calls this now and then, so that the
  // plugin does not block on a full standard error pipe.
  void Pump();

  // Waits up to `limit` for the plugin to end on its own, reading what it
  // writes meanwhile; requests still in flight then fail. Fails with
  // "plugin still running after <n> ms" (it keeps running) or when no
  // plugin runs.
  base::Result<ExitStatus> WaitExit(std::chrono::milliseconds limit);

  // Stops the plugin: closes its standard input, waits StopGrace for it to
  // end, sends SIGTERM, waits TermGrace, sends SIGKILL, and reaps it.
  // Requests still in flight fail with "stopped by the host". Returns how
  // it ended, or the last exit status when it was not running. Send fails
  // after Stop until the next Start.
  ExitStatus Stop();

  // The process id of the running plugin, or -1.
  pid_t Pid() const;
  // How the last plugin process ended, if one has.
  std::optional<ExitStatus> LastExit() const;
  // The last lines of standard error (see PluginOptions::StderrTailLines).
  std::vector<std::string> StderrTail() const;
  // Requests sent and not yet received.
  std::size_t InFlight() const;

 private:
  base::Error ensureRunning();
  base::Error open();
  void retire(std::optional<std::string_view> stopReason);
  base::Result<std::string> queue(std::string id, std::string method, std::string what,
                                  std::string wire, std::shared_ptr<base::InputStream> bodyStream);

  PluginOptions options_;
  std::unique_ptr<internal::StderrLines> lines_;
  std::unique_ptr<internal::Channel> channel_;
  // Results of a plugin process that has ended, not yet received.
  std::deque<base::Result<Response>> settled_;
  std::optional<ExitStatus> lastExit_;
  base::Error failure_;  // why the last process failed, while it is not replaced
  bool started_ = false;
  int failuresInRow_ = 0;
  std::string idPrefix_;
  std::uint64_t nextId_ = 0;
};

}  // namespace host
