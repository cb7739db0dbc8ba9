#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/host/host.h"
#include "vesh/host/internal/channel.h"
#include "vesh/host/internal/wire.h"

namespace host {
namespace {

using internal::Clock;

// Ids unique to one Plugin object in one process: a random prefix and a
// counter ("3f9a0c1d5e7b2a48-17").
std::string randomPrefix() {
  std::uint8_t bytes[8];
  base::RandomBytes(bytes);
  std::string out;
  for (std::uint8_t b : bytes) base::Appendf(out, "%02x", {static_cast<unsigned>(b)});
  return out;
}

[[gnu::hot]] std::string describeRequest(std::string_view method, std::string_view target) {
  constexpr std::size_t kMaxTarget = 80;
  std::string out(method);
  out += ' ';
  out += target.size() > kMaxTarget ? std::string(target.substr(0, kMaxTarget)) + "..."
                                    : std::string(target);
  return out;
}

// How often a back-off delay lets the processes being stopped have a turn.
constexpr auto kBackOffStep = std::chrono::milliseconds(10);
// An idle plugin is looked at (a poll) before a request goes to it only when
// the loop last looked longer ago than this. Calls made back to back save
// the system call; a plugin that ended meanwhile refuses the write (no
// reader: EPIPE), and then it is looked at too.
constexpr auto kLookAfter = std::chrono::milliseconds(1);

// Lets a wait in `busy` do the background work of the Plugin's other
// channels for as long as it lasts.
class BackgroundScope {
 public:
  BackgroundScope(internal::Channel& busy, std::function<void()> work) : busy_(busy) {
    busy_.SetBackground(std::move(work));
  }
  ~BackgroundScope() { busy_.SetBackground({}); }
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  internal::Channel& busy_;
};

}  // namespace

Plugin::Plugin(PluginOptions options) : options_(std::move(options)), idPrefix_(randomPrefix()) {}

Plugin::~Plugin() { Stop(); }

base::Error Plugin::Start() {
  stopAll("stopped by the host");
  started_ = true;
  failure_ = {};
  failuresInRow_ = 0;
  report_.reset();
  if (base::Error err = open()) return err;
  return options_.Probe.Enabled ? probe() : base::Error();
}

base::Error Plugin::open() {
  auto [channel, err] = internal::Channel::Open(options_);
  if (err) {
    failure_ = err;
    failureFromRetired_ = false;
    ++failuresInRow_;
    return err;
  }
  channel_ = std::move(channel);
  failure_ = {};
  failureFromRetired_ = false;
  return {};
}

// Moves the current channel to retired_, where its process, if it still
// runs, is stopped in the background; its results wait there for Receive.
void Plugin::retireCurrent() {
  Retirement out;
  internal::Channel& c = *channel_;
  out.pid = c.originalPid();
  if (!c.Failing() && !c.Ended() && !c.ClosingAfter()) {
    // Its output ended unannounced: how it exits tells whether it failed,
    // and a plugin that closed its output is about to exit.
    c.Stop("stopped by the host");
  }
  c.BeginStop();
  if (c.Failing()) {
    failure_ = c.FailureReport();
    failureFromRetired_ = true;
    ++failuresInRow_;
    out.cause = failure_.message();
  } else if (const auto what = c.ClosingAfter()) {
    out.cause =
        "plugin " + options_.Executable + ": it ended its stream after the answer to " + *what;
  } else {
    out.cause = "plugin " + options_.Executable + ": its output ended";
  }
  out.exit = c.exitStatus();
  if (out.exit && !c.Failing()) out.cause += "; " + out.exit->Describe();
  retired_.push_back(std::move(channel_));
  replaced_ = std::move(out);
}

// `look`: an idle plugin is looked at first, to notice it ended meanwhile.
[[gnu::hot]] base::Error Plugin::ensureRunning(bool look) {
  if (!started_) return base::Error("plugin " + options_.Executable + " is not started");
  pumpAllBut(channel_.get());
  dropFinished();
  if (look && channel_ && channel_->Empty()) channel_->Pump();
  if (channel_ && channel_->Accepting()) return {};
  if (channel_) retireCurrent();
  // The process that failed may have ended by now: its error can say how.
  if (failureFromRetired_ && !retired_.empty()) failure_ = retired_.back()->FailureReport();
  if (!failure_) {
    // It ended its stream after an answer, or exited cleanly while idle: a
    // new one takes over.
    if (base::Error err = open()) return err;
    reportRestart({});
    return {};
  }
  const RestartPolicy& policy = options_.Restart;
  if (policy.Restart == RestartPolicy::When::kNever) {
    return base::Error("not restarted (restart policy: never): " + failure_.message());
  }
  if (policy.MaxRestarts > 0 && failuresInRow_ > policy.MaxRestarts) {
    return base::Error(base::Sprintf("not restarted after %d failures in a row: %s",
                                     {failuresInRow_, failure_.message()}));
  }
  auto delay = policy.FirstDelay;
  for (int i = 1; i < failuresInRow_ && delay < policy.MaxDelay; ++i) delay *= 2;
  if (base::Error err = backOff(std::min(delay, policy.MaxDelay))) return err;
  if (failureFromRetired_ && !retired_.empty()) failure_ = retired_.back()->FailureReport();
  const base::Error cause = failure_;
  if (base::Error err = open()) return err;
  reportRestart(cause);
  return {};
}

// `failure`: why the old process failed (a start that failed has no process
// behind it, only this); none when it ended its stream.
void Plugin::reportRestart(const base::Error& failure) {
  ++restarts_;
  const Retirement old = std::exchange(replaced_, {}).value_or(Retirement{});
  if (!options_.OnRestart) return;
  RestartReport report;
  report.AfterFailure = static_cast<bool>(failure);
  report.Cause = failure ? failure.message() : old.cause;
  report.OldExit = old.exit;
  report.OldPid = old.pid;
  report.NewPid = Pid();
  report.Count = restarts_;
  // The old process may have ended while the new one started.
  if (!report.OldExit && !retired_.empty() && retired_.back()->originalPid() == old.pid) {
    report.OldExit = retired_.back()->exitStatus();
  }
  options_.OnRestart(report);
}

// Waits `delay`, doing the background work meanwhile; fails with kind
// kInterrupted as the other waits do.
base::Error Plugin::backOff(std::chrono::milliseconds delay) {
  const Clock::time_point until = Clock::now() + delay;
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd p{options_.InterruptFd, POLLIN, 0};
    const int r = ::poll(&p, options_.InterruptFd >= 0 ? 1 : 0,
                         static_cast<int>(std::min(left, kBackOffStep).count()));
    if (r > 0) return base::Error("interrupted", base::ErrorKind::kInterrupted);
    pumpAllBut(nullptr);
  }
  return {};
}

[[gnu::hot]] base::Result<std::string> Plugin::Send(const Request& request) {
  std::string id;
  id.reserve(idPrefix_.size() + 21);
  id.append(idPrefix_).append("-").append(std::to_string(++nextId_));
  const std::chrono::milliseconds timeout =
      request.Timeout.count() > 0 ? request.Timeout : options_.RequestTimeout;
  auto [encoded, err] =
      internal::encodeRequest(request, id, internal::RequestPart::kHead, timeout,
                              channel_ ? channel_->TakeWireBuffer() : std::string());
  if (err) return {"", err};
  if (const std::string_view own = RequestId(request, id); own.data() != id.data()) id = own;
  internal::Pending x;
  x.id = std::move(id);
  x.method = request.Method;
  x.what = describeRequest(request.Method, request.Target);
  x.wire = std::move(encoded.wire);
  x.body = request.Body;  // written from the caller's memory if it can go at once
  x.budgetAt = encoded.budgetAt;
  x.budgetLen = encoded.budgetLen;
  x.bodyStream = request.BodyStream;
  x.streamLeft = request.BodyLength;
  x.onHead = request.OnAnswerHead;
  x.onBytes = request.OnAnswerBytes;
  x.streamAnswer = request.StreamAnswer;
  x.queued = Clock::now();
  if (timeout.count() > 0) {
    x.deadline = x.queued + timeout;
    x.timeout = timeout;
  }
  return queue(x);
}

base::Result<std::string> Plugin::SendRaw(std::string bytes, std::string method) {
  internal::Pending x;
  x.method = std::move(method);
  x.what = "raw request";
  x.wire = std::move(bytes);
  x.queued = Clock::now();
  return queue(x);
}

// `x` is moved into the channel that takes it.
[[gnu::hot]] base::Result<std::string> Plugin::queue(internal::Pending& x) {
  const bool look = !channel_ || internal::Clock::now() - channel_->LastLook() > kLookAfter;
  if (base::Error err = ensureRunning(look)) return {"", err};
  std::string id = x.id;
  if (!channel_->Enqueue(x)) {
    // Its input closed while it was idle: it has ended, or is ending.
    if (base::Error err = ensureRunning(true)) return {"", err};
    channel_->Enqueue(x);
  }
  return {std::move(id), {}};
}

// The channel whose oldest result the next Receive returns: results of
// replaced processes come first.
[[gnu::hot]] internal::Channel* Plugin::receiving() {
  for (const auto& c : retired_) {
    if (!c->Empty()) return c.get();
  }
  return channel_ && !channel_->Empty() ? channel_.get() : nullptr;
}

[[gnu::hot]] base::Result<Response> Plugin::Receive() {
  dropFinished();
  internal::Channel* c = receiving();
  if (c == nullptr) return {{}, base::Error("no request in flight")};
  base::Error err;
  if (othersRunning(c)) {
    const BackgroundScope scope(*c, [this, c] { pumpAllBut(c); });
    err = c->SettleFront();
  } else {
    err = c->SettleFront();
  }
  if (err) return {{}, err};
  base::Result<Response> r = c->PopFront();
  if (!r.err) failuresInRow_ = 0;
  return r;
}

[[gnu::hot]] base::Result<Response> Plugin::RoundTrip(const Request& request) {
  if (auto [id, err] = Send(request); err) return {{}, err};
  return Receive();
}

bool Plugin::OffersCancel() const {
  return options_.AssumeCancel || (report_ && report_->Has("cancel"));
}

bool Plugin::Cancel(std::string_view id) {
  if (id.empty()) return false;
  internal::Channel* holder = nullptr;
  for (const auto& c : retired_) {
    if (c->Holds(id)) holder = c.get();
  }
  if (holder == nullptr && channel_ && channel_->Holds(id)) holder = channel_.get();
  if (holder == nullptr || !holder->Cancel(id)) return false;
  // A process being replaced or stopped gets no more requests; its answer
  // is dropped when it comes, or never comes.
  if (holder != channel_.get() || !OffersCancel() || !channel_->Accepting()) return true;
  Request cancel;
  cancel.Method = "POST";
  cancel.Target = "/.vesh/cancel";
  cancel.Headers = {{"Vesh-Cancel", std::string(id)}};
  std::string ownId = idPrefix_ + "-" + std::to_string(++nextId_);
  auto [encoded, err] = internal::encodeRequest(cancel, ownId, internal::RequestPart::kHead,
                                                std::chrono::milliseconds(0));
  // The id came from Send, which checked it: it holds no byte a field may not.
  if (err) return true;
  internal::Pending x;
  x.id = std::move(ownId);
  x.method = "POST";
  x.what = "POST /.vesh/cancel";
  x.wire = std::move(encoded.wire);
  x.queued = Clock::now();
  x.internal = true;
  // Refused: the process is ending, and the target with it. Else written
  // now, not with the next call: the host may be about to stop the plugin.
  if (channel_->Enqueue(x)) channel_->Pump();
  return true;
}

void Plugin::Pump() {
  pumpAllBut(nullptr);
  dropFinished();
}

// One round without waiting for every channel but `busy`: their standard
// error drained, their stop sequences advanced, their ends noticed.
[[gnu::hot]] void Plugin::pumpAllBut(const internal::Channel* busy) {
  for (const auto& c : retired_) {
    if (c.get() != busy && !c->Ended()) c->Pump();
  }
  if (channel_ && channel_.get() != busy) channel_->Pump();
}

[[gnu::hot]] bool Plugin::othersRunning(const internal::Channel* busy) const {
  for (const auto& c : retired_) {
    if (c.get() != busy && !c->Ended()) return true;
  }
  return channel_ && channel_.get() != busy && !channel_->Ended();
}

// Forgets replaced processes that have ended and have no result left.
[[gnu::hot]] void Plugin::dropFinished() {
  while (!retired_.empty()) {
    const auto done = std::find_if(retired_.begin(), retired_.end(),
                                   [](const auto& c) { return c->Ended() && c->Empty(); });
    if (done == retired_.end()) return;
    if (done + 1 == retired_.end()) {
      if (failureFromRetired_ && !channel_) failure_ = (*done)->FailureReport();
      lastExit_ = (*done)->exitStatus();
      const auto& tail = (*done)->lines().tail();
      lastTail_.assign(tail.begin(), tail.end());
    }
    retired_.erase(done);
  }
}

base::Result<ExitStatus> Plugin::WaitExit(std::chrono::milliseconds limit) {
  if (!channel_) return {{}, base::Error("plugin " + options_.Executable + " is not running")};
  base::Result<ExitStatus> r;
  if (othersRunning(channel_.get())) {
    internal::Channel* c = channel_.get();
    const BackgroundScope scope(*c, [this, c] { pumpAllBut(c); });
    r = c->WaitExit(limit);
  } else {
    r = channel_->WaitExit(limit);
  }
  if (r.err) return r;
  retireCurrent();
  return r;
}

// Ends every process, each waited for; their open requests fail with
// `reason`.
void Plugin::stopAll(std::string_view reason) {
  if (channel_) retired_.push_back(std::move(channel_));
  replaced_.reset();  // stopped, not replaced
  for (const auto& c : retired_) {
    if (!c->Ended()) c->BeginStop();
  }
  for (const auto& c : retired_) {
    internal::Channel* ch = c.get();
    if (othersRunning(ch)) {
      const BackgroundScope scope(*ch, [this, ch] { pumpAllBut(ch); });
      ch->Stop(reason);
    } else {
      ch->Stop(reason);
    }
  }
  if (!retired_.empty()) {
    lastExit_ = retired_.back()->exitStatus();
    const auto& tail = retired_.back()->lines().tail();
    lastTail_.assign(tail.begin(), tail.end());
  }
  dropFinished();
}

ExitStatus Plugin::Stop() {
  started_ = false;
  stopAll("stopped by the host");
  return lastExit_.value_or(ExitStatus{});
}

std::optional<ExitStatus> Plugin::LastExit() const {
  if (channel_ && channel_->exitStatus()) return channel_->exitStatus();
  for (auto it = retired_.rbegin(); it != retired_.rend(); ++it) {
    if ((*it)->exitStatus()) return (*it)->exitStatus();
  }
  return lastExit_;
}

pid_t Plugin::Pid() const { return channel_ ? channel_->pid() : -1; }

std::vector<std::string> Plugin::StderrTail() const {
  const internal::Channel* newest = channel_           ? channel_.get()
                                    : retired_.empty() ? nullptr
                                                       : retired_.back().get();
  if (newest == nullptr) return lastTail_;
  return {newest->lines().tail().begin(), newest->lines().tail().end()};
}

std::size_t Plugin::InFlight() const {
  std::size_t n = channel_ ? channel_->Size() : 0;
  for (const auto& c : retired_) n += c->Size();
  return n;
}

}  // namespace host
