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
// Deadlines: a request has one when it carries a Timeout or the options a
// RequestTimeout, counted from its Send; it is sent with "Vesh-Timeout:
// <milliseconds>", the budget left when its head is written, so that the
// plugin can stop the work in time. Receive returns at the deadline with an
// error of kind kDeadline, whatever the plugin does; the process is kept,
// and its late answer is read and dropped when it comes, so the next answer
// goes to its own request. Only when that answer has not come DeadlineGrace
// after the deadline is the process stopped, in the background. Requests
// sent while others are in flight go out when a call runs the loop: a host
// that pipelines and then turns to other work calls Pump, or their budget
// runs out before they have left.
//
// Stopping: the stop sequence closes the plugin's input, sends SIGTERM
// after StopGrace and SIGKILL after TermGrace more. Stop and the destructor
// run it to its end; a process that failed (or whose late answer did not
// come) is stopped in the background instead: every call (Send, Receive,
// Pump, WaitExit) advances the sequence a step without waiting for it, and
// answers still due from that process fail once it has ended or at their
// own deadlines. A new process may take over meanwhile.
//
// Process groups: each plugin runs in a process group of its own, so the
// stop sequence's signals reach whatever it started, and when the plugin
// process ends, what is left of its group is killed (SIGKILL): helpers of a
// plugin never outlive it (one that should starts a session of its own).
// The plugin is also out of reach of the terminal's signals, which go to
// the host: a host that is interrupted stops its plugins itself.
// PluginOptions::OwnProcessGroup false keeps the plugin in the host's group
// and signals its process alone.
//
// Idle ends: a process that ended while idle is noticed before the next
// request goes to it, by a look at it (a poll) when the host last looked
// more than a millisecond before, else by the write that finds its input
// closed. Calls made back to back so save a system call each; a plugin that
// only closed its output, or wrote unasked, within that millisecond is
// noticed with the request instead, which then fails as it would had the
// plugin done so just after the look.
//
// Ended processes: a process that ends is reported with its cause (the
// error of the requests it leaves unanswered, LastExit; the exit statuses a
// plugin of this library gives a meaning are named). A new one is never
// started silently: each start after the first (after a failure, as the
// restart policy allows, or after a plugin that ended its stream) is told
// to PluginOptions::OnRestart and counted by Restarts().
//
// One thread at a time per Plugin; the class starts no thread of its own.
// Writing to a plugin that has gone never raises SIGPIPE in the host: the
// first write to a plugin blocks SIGPIPE in the calling thread for the
// rest of its life (pipes have no way to refuse the signal per write, and
// a mask set per write would cost two system calls per request). A write
// of the host's own in that thread that finds no reader then fails with
// EPIPE instead of ending the process, and programs it starts from that
// thread inherit the blocked signal (plugins started by this library do
// not). A SIGPIPE raised by a write to a plugin is taken back at once; a
// host that unblocks SIGPIPE in that thread again must ignore it.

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
#include "vesh/host/probe.h"
#include "vesh/host/request.h"
#include "vesh/host/response.h"

namespace host {

namespace internal {
class Channel;
struct Pending;
}  // namespace internal

// How a plugin process ended.
struct ExitStatus {
  int Code = 0;    // the exit status, when it exited
  int Signal = 0;  // the signal that ended it, else 0
  bool Success() const { return Signal == 0 && Code == 0; }
  // "exited with status 1", "killed by signal SIGSEGV (Segmentation fault)".
  // The statuses a plugin of this library gives a meaning name it: "exited
  // with status 2 (it ended its stream: a request could not be framed)",
  // "exited with status 3 (stopping, its shutdown grace ran out)".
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

// A new process that took over from one that ended, as
// PluginOptions::OnRestart hears of it.
struct RestartReport {
  // Why the old process went: the error its requests got ("plugin kv: no
  // answer to GET /a: its output ended; killed by signal SIGSEGV ..."), or
  // "plugin kv: it ended its stream after the answer to GET /plain" with
  // how it exited when it had by then.
  std::string Cause;
  bool AfterFailure = false;  // false: the plugin ended its stream itself
  // How the old process ended; empty while it is still being stopped, or
  // when no process had started.
  std::optional<ExitStatus> OldExit;
  pid_t OldPid = -1;
  pid_t NewPid = -1;
  int Count = 0;  // restarts of this Plugin so far, this one included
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
  // The capacity asked for the pipes to the plugin's standard input and from
  // its standard output (Linux's F_SETPIPE_SZ; the kernel rounds it up to a
  // power of two of pages and may refuse it, which leaves its default, 64
  // KiB). A request or an answer that fits goes through in one write and one
  // read, without a wake-up of the other side in between. The pages are
  // taken only while bytes wait in the pipe, but count against the user's
  // pipe allowance (/proc/sys/fs/pipe-user-pages-soft). 0: the default.
  std::size_t PipeBytes = 256 * 1024;

  // Receives each line of the plugin's standard error, without its line end,
  // while the host is in a call. A line longer than MaxStderrLine bytes comes
  // in pieces of that size.
  std::function<void(std::string_view line)> OnStderrLine;
  std::size_t MaxStderrLine = 4096;
  // How many of the last lines are kept for error reports and StderrTail().
  std::size_t StderrTailLines = 10;

  // The deadline of a request without a Timeout of its own, counted from
  // its Send (0: none). See Request::Timeout.
  std::chrono::milliseconds RequestTimeout{0};
  // How long after a request's deadline its answer may still come before the
  // process is stopped (in the background). A request that waited behind
  // others in the plugin has the time its budget gives from when the answer
  // before it came, if that is later.
  std::chrono::milliseconds DeadlineGrace{2000};
  ResponseLimits Limits;
  RestartPolicy Restart;
  // Called at each start of a new process after the first (see
  // RestartReport), inside the Send that starts it.
  std::function<void(const RestartReport& report)> OnRestart;
  // Stop: standard input is closed, then SIGTERM follows after StopGrace
  // and SIGKILL after TermGrace more.
  std::chrono::milliseconds StopGrace{2000};
  std::chrono::milliseconds TermGrace{2000};
  // The plugin runs in a process group of its own, which the stop sequence
  // signals (see above); false: in the host's group, its process alone
  // signalled.
  bool OwnProcessGroup = true;
  // A descriptor the host owns (a self-pipe written by its signal handler);
  // while it is readable, Send, Receive and WaitExit stop waiting and fail
  // with kind kInterrupted, leaving every request as it was. The host
  // drains it; Stop never looks at it. -1: none.
  int InterruptFd = -1;
  // The handshake at Start (see Start and probe.h); off by default.
  ProbeOptions Probe;
  // The plugin serves in-band cancellation ("POST /.vesh/cancel") though no
  // handshake says so; see Plugin::Cancel.
  bool AssumeCancel = false;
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
  //
  // With Probe.Enabled, Start then sends the handshake ("OPTIONS *" with
  // "Vesh-Protocol: 1") as the first request and waits up to Probe.Timeout
  // for its answer, which Report() then holds; a plugin that answers 404
  // predates the handshake (protocol 0, nothing else known). Start fails,
  // with the process stopped, when the plugin:
  //   - writes something else than an answer: "plugin <path>: not a plugin:
  //     first bytes "usage: ...\n""; then how it ended and its last standard
  //     error lines;
  //   - ends before it answers: "plugin <path>: no answer to the handshake
  //     (OPTIONS *): its output ended; exited with status 1", its last
  //     standard error lines;
  //   - says nothing: "plugin <path>: no answer to the handshake (OPTIONS *)
  //     within 5000 ms", kind kDeadline, its last standard error lines;
  //   - answers with another status, or a report that does not read;
  //   - fails the checks of Probe (name, protocol, versions; see
  //     CheckReport): "plugin <path>: it is "echo-plugin", not "kv-plugin"".
  // Also fails with kind kInterrupted. A process started later by the
  // restart policy runs the same program and is not probed again.
  base::Error Start();

  // Queues `request` and returns its X-Request-Id (its own, or a fresh one
  // unique to this Plugin). Its deadline, if it has one, counts from here.
  // Starts the plugin again first when it ended after an answer that
  // closed its stream, or when it failed and the restart policy allows it;
  // see OnRestart. This may wait for the back-off delay, and for a plugin
  // that closed its output unannounced to exit (StopGrace and TermGrace at
  // most). Fails when the request cannot be encoded (see
  // EncodeRequestHead), when the plugin was never started or was stopped,
  // when it failed and may not be restarted (the error then tells why it
  // failed), or with kind kInterrupted.
  base::Result<std::string> Send(const Request& request);
  // Queues `bytes` unchecked, as one request whose answer is read as the
  // answer to `method`; returns an empty id, and the answer's X-Request-Id
  // is not checked. For testing how a plugin copes with broken input.
  base::Result<std::string> SendRaw(std::string bytes, std::string method = "GET");

  // Waits for the answer to the oldest request not yet received and returns
  // it, with Response::RequestId set. An answer carrying the X-Request-Id
  // of another request in flight is a failure (answers out of order).
  // For a request with StreamAnswer it returns once the answer's head is
  // in (see AnswerStream); a later Receive drops what that stream has not
  // read. A request with OnAnswerBytes gets its answer's end, the body
  // having gone to the callback.
  //
  // Returns at the request's deadline at the latest: "plugin <path>: no
  // answer to GET /x within 500 ms" of kind kDeadline, for this request
  // only (the process goes on; see above). Fails for this request and every
  // one queued after it, and stops the plugin, when: the plugin exits or
  // closes its standard output before answering, the answer is malformed, a
  // body stream fails, or a late answer did not come within DeadlineGrace.
  // The text names the cause, how the process ended ("killed by signal
  // SIGSEGV (Segmentation fault)") and its last standard error lines. A body
  // past Limits.MaxBodyBytes fails with kind kTooLarge for that request
  // only; the value then holds status and headers. Fails with "no request
  // in flight" when there is nothing to wait for, and with kind
  // kInterrupted (the request stays in flight).
  base::Result<Response> Receive();

  // Send followed by Receive.
  base::Result<Response> RoundTrip(const Request& request);

  // Gives up the request `id` (what Send returned): its Receive returns at
  // once, not as an error, a Response with Cancelled set, status 499 and
  // no body. When the plugin offers cancellation (its handshake lists
  // "cancel", or PluginOptions::AssumeCancel), the host also sends it
  // "POST /.vesh/cancel" with "Vesh-Cancel: <id>", so that it drops the
  // request if it has not started it and stops it if it has; the answer to
  // that request is the host's own and never reaches Receive. Either way
  // the plugin's answer to `id` is read and dropped when it comes, like a
  // late answer (a request with a deadline keeps its DeadlineGrace).
  // Returns false, and does nothing, when no request `id` is in flight
  // (unknown, already received) or its result is in already (its answer,
  // its deadline error, the process's failure): Receive returns that.
  // Does not wait.
  bool Cancel(std::string_view id);
  // Whether Cancel tells the plugin (see above).
  bool OffersCancel() const;

  // Does the waiting work that is possible now without blocking: writes
  // queued requests, reads answers and standard error. A host that is idle
  // for long while its plugin logs calls this now and then, so that the
  // plugin does not block on a full standard error pipe.
  void Pump();

  // Waits up to `limit` for the plugin to end on its own, reading what it
  // writes meanwhile; requests still in flight then fail. Fails with
  // "plugin still running after <n> ms" (it keeps running), with kind
  // kInterrupted, or when no plugin runs.
  base::Result<ExitStatus> WaitExit(std::chrono::milliseconds limit);

  // Stops the plugin, and any earlier process still being stopped: closes
  // its standard input, waits StopGrace for it to end, signals SIGTERM,
  // waits TermGrace, signals SIGKILL, and reaps it. Requests still in
  // flight fail with "stopped by the host". Returns how it ended, or the
  // last exit status when it was not running. Send fails after Stop until
  // the next Start.
  ExitStatus Stop();

  // The process id of the running plugin, or -1.
  pid_t Pid() const;
  // How the last plugin process ended, if one has.
  std::optional<ExitStatus> LastExit() const;
  // The last lines of standard error (see PluginOptions::StderrTailLines).
  std::vector<std::string> StderrTail() const;
  // Requests sent and not yet received.
  std::size_t InFlight() const;
  // New processes started after the first (see OnRestart).
  int Restarts() const { return restarts_; }
  // What the plugin told of itself at the last Start that probed it; empty
  // without a probe, or when the probe failed.
  const std::optional<PluginReport>& Report() const { return report_; }

 private:
  // What a restart report tells of the process that went.
  struct Retirement {
    std::string cause;
    pid_t pid = -1;
    std::optional<ExitStatus> exit;
  };

  base::Error ensureRunning(bool look);
  base::Error open();
  void retireCurrent();
  void reportRestart(const base::Error& failure);
  base::Error backOff(std::chrono::milliseconds delay);
  void stopAll(std::string_view reason);
  void pumpAllBut(const internal::Channel* busy);
  bool othersRunning(const internal::Channel* busy) const;
  void dropFinished();
  internal::Channel* receiving();
  base::Result<std::string> queue(internal::Pending& x);
  base::Error probe();
  base::Error judge(const Response& res, const std::string& name);

  PluginOptions options_;
  std::unique_ptr<internal::Channel> channel_;
  // Processes replaced or stopped, oldest first: still being stopped, or
  // holding results not yet received (which come before channel_'s).
  std::deque<std::unique_ptr<internal::Channel>> retired_;
  std::optional<ExitStatus> lastExit_;  // of the last channel dropped
  std::vector<std::string> lastTail_;   // its standard error tail
  base::Error failure_;                 // why the last process failed, while it is not replaced
  bool failureFromRetired_ = false;     // failure_ is that of retired_.back()
  std::optional<Retirement> replaced_;  // the process the next restart replaces
  bool started_ = false;
  int failuresInRow_ = 0;
  int restarts_ = 0;
  std::string idPrefix_;
  std::uint64_t nextId_ = 0;
  std::optional<PluginReport> report_;  // see Report
};

}  // namespace host
