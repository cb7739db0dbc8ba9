// The bookkeeping of a conversation with one plugin process: answers matched
// to requests, failures, the end of the process. The loop that moves the
// bytes is in channel_io.cc.
#include "vesh/host/internal/channel.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/host/internal/wire.h"

namespace host::internal {
namespace {

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

base::Result<std::unique_ptr<Channel>> Channel::Open(const PluginOptions& options,
                                                     StderrLines& lines) {
  auto [child, err] = Child::Spawn(options);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Channel>(new Channel(options, lines, std::move(child))), {}};
}

Channel::Channel(const PluginOptions& options, StderrLines& lines, std::unique_ptr<Child> child)
    : options_(options),
      lines_(lines),
      child_(std::move(child)),
      reader_(options.Limits),
      lastAnswer_(Clock::now()) {}

Channel::~Channel() {
  if (!child_->status()) Stop("stopped by the host");
}

void Channel::Enqueue(Pending x) {
  if (failure_) {
    x.result = {Response(), failure_};
  } else if (closing_ || !child_->in().valid()) {
    x.result = {Response(), base::Error("plugin " + options_.Executable + ": " + x.what +
                                        " not sent: its input is closed")};
  }
  const bool idle = Empty();
  exchanges_.push_back(std::move(x));
  // A plugin waiting for work gets it at once. Requests sent while others
  // are in flight wait for the loop, which writes them together: one write
  // per request would wake the plugin once per request.
  if (idle && !exchanges_.back().result) writeSome();
}

void Channel::SettleFront() {
  if (Empty() || exchanges_[received_].result) return;
  waitStart_ = Clock::now();
  while (!Empty() && !exchanges_[received_].result) {
    const std::optional<Clock::time_point> deadline = frontDeadline();
    // The answer may be waiting in the pipe while the host was busy
    // elsewhere: that is no fault of the plugin's.
    if (deadline && Clock::now() >= *deadline) {
      if (!takeWhatIsThere()) {
        fail(base::Sprintf("no answer to %s within %d ms",
                           {exchanges_[answered_].what, options_.RequestTimeout.count()}),
             Ending::kAtOnce);
      }
    } else if (!step(deadline)) {
      fail("no answer to " + exchanges_[answered_].what + ": nothing left to wait for",
           Ending::kAtOnce);
    }
  }
}

// Reads without waiting as long as bytes come; true when the oldest
// exchange got settled that way.
bool Channel::takeWhatIsThere() {
  for (;;) {
    const std::uint64_t before = bytesRead_;
    step(Clock::now());
    if (exchanges_[received_].result) return true;
    if (bytesRead_ == before || failure_) return false;
  }
}

void Channel::SettleAll() {
  for (std::size_t i = received_; i < exchanges_.size(); ++i) {
    while (!exchanges_[i].result) SettleFront();  // settles in order up to i
  }
}

base::Result<Response> Channel::PopFront() {
  base::Result<Response> r = std::move(*exchanges_[received_].result);
  ++received_;
  compact();
  return r;
}

void Channel::compact() {
  const std::size_t n = std::min(received_, writing_);
  if (n == 0 || (n < 64 && n != exchanges_.size())) return;
  exchanges_.erase(exchanges_.begin(), exchanges_.begin() + static_cast<std::ptrdiff_t>(n));
  received_ -= n;
  writing_ -= n;
  answered_ = minus(answered_, n);
  closeAt_ = minus(closeAt_, n);
}

void Channel::Pump() { step(Clock::now()); }

base::Result<ExitStatus> Channel::WaitExit(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!child_->status() && Clock::now() < until && step(until)) {
  }
  if (auto status = child_->status()) return {*status, {}};
  return {{}, base::Errorf("plugin still running after %d ms", {limit.count()})};
}

ExitStatus Channel::Stop(std::string_view reason) {
  settleOpen(base::Error(std::string(reason)));
  return endProcess(Ending::kGentle);
}

std::optional<Clock::time_point> Channel::frontDeadline() const {
  if (options_.RequestTimeout.count() <= 0 || answered_ >= exchanges_.size()) return std::nullopt;
  // The host may have been busy elsewhere between Send and Receive; the
  // plugin is measured only while it is being waited for.
  return std::max({exchanges_[answered_].queued, lastAnswer_, waitStart_}) +
         options_.RequestTimeout;
}

void Channel::feedOutput(std::string_view bytes) {
  while (!bytes.empty() && !ending_) {
    if (answered_ >= exchanges_.size() || (closing_ && answered_ > closeAt_)) {
      fail("output with no request outstanding: " + quoteForError(bytes), Ending::kAtOnce);
      return;
    }
    if (!readerBusy_) {
      reader_.Begin(exchanges_[answered_].method);
      readerBusy_ = true;
    }
    auto [n, err] = reader_.Feed(bytes);
    bytes.remove_prefix(n);
    if (err) {
      fail("malformed answer to " + exchanges_[answered_].what + ": " + err.message(),
           Ending::kAtOnce);
      return;
    }
    if (reader_.ReadsToEnd()) beginClosing(answered_);
    if (reader_.Complete()) settleAnswer();
  }
}

void Channel::settleAnswer() {
  Pending& x = exchanges_[answered_];
  base::Result<Response> r = reader_.Take();
  readerBusy_ = false;
  // An id of another request in flight shows answers out of order. A
  // foreign id proves nothing: a plugin that could not read a request
  // answers it under an id of its own.
  const std::string_view id = r.value.Header("X-Request-Id");
  if (!id.empty() && !x.id.empty() && id != x.id) {
    for (std::size_t i = answered_ + 1; i < exchanges_.size(); ++i) {
      if (exchanges_[i].id != id) continue;
      fail("answer to " + x.what + " carries the X-Request-Id " + quoteForError(id) + " of " +
               exchanges_[i].what,
           Ending::kAtOnce);
      return;
    }
  }
  r.value.RequestId = std::move(x.id);  // nothing asks for a settled exchange's id
  const bool last = r.value.LastOnStream;
  pipelining_ = pipelining_ || !last;
  x.result = std::move(r);
  ++answered_;
  lastAnswer_ = Clock::now();
  if (last) beginClosing(answered_ - 1);
}

// The plugin ends its stream after the answer at `index`: later requests
// can get no answer, and closing its input lets a plugin that serves until
// the end of its input finish that answer.
void Channel::beginClosing(std::size_t index) {
  if (closing_) return;
  closing_ = true;
  closeAt_ = index;
  const base::Error notAnswered("plugin " + options_.Executable + ": no answer: it ends its " +
                                "output after the answer to " + exchanges_[index].what);
  for (std::size_t i = index + 1; i < exchanges_.size(); ++i) {
    if (!exchanges_[i].result) exchanges_[i].result = {Response(), notAnswered};
  }
  if (writing_ > index) child_->in().reset();
}

void Channel::settleOpen(const base::Error& err) {
  for (std::size_t i = received_; i < exchanges_.size(); ++i) {
    Pending& x = exchanges_[i];
    if (!x.result) x.result = {Response(), err};
  }
}

void Channel::onOutputEnd() {
  child_->out().reset();
  if (ending_) return;
  if (readerBusy_) {
    const base::Error err = reader_.End();
    if (!err && reader_.Complete()) {
      settleAnswer();
    } else if (err && !err.IsEndOfInput()) {
      fail("answer to " + exchanges_[answered_].what + " cut short: its output ended",
           Ending::kGentle);
      return;
    }
    readerBusy_ = false;
  }
  failOnOutputEnd();
}

// The output has ended with nothing half read. A plugin whose output ends
// can answer nothing more, so it is ended; that is no failure when no answer
// was due and it exits cleanly, or when it announced the end itself.
void Channel::failOnOutputEnd() {
  if (failure_ || ending_) return;
  for (std::size_t i = answered_; i < exchanges_.size(); ++i) {
    if (!exchanges_[i].result) {
      fail("no answer to " + exchanges_[i].what + ": its output ended", Ending::kGentle);
      return;
    }
  }
  if (closing_) return;
  const ExitStatus status = endProcess(Ending::kGentle);
  if (!signalled_ && status.Success()) return;
  setFailure("its output ended", status);
}

void Channel::fail(std::string_view cause, Ending ending) {
  if (ending_ || failure_) return;
  setFailure(cause, endProcess(ending));
}

void Channel::setFailure(std::string_view cause, const ExitStatus& status) {
  std::string message = "plugin " + options_.Executable + ": ";
  message.append(cause).append("; ");
  if (signalled_) message += "stopped by the host: ";
  message += status.Describe() + lines_.Report();
  failure_ = base::Error(std::move(message));
  settleOpen(failure_);
}

ExitStatus Channel::endProcess(Ending ending) {
  ending_ = true;
  child_->in().reset();
  if (ending == Ending::kGentle && waitForExit(options_.StopGrace)) return *child_->status();
  if (!child_->status()) {
    child_->Kill(SIGTERM);
    signalled_ = true;
  }
  if (waitForExit(options_.TermGrace)) return *child_->status();
  child_->Kill(SIGKILL);
  while (!child_->status()) {
    if (!step(std::nullopt)) child_->Reap();
  }
  return *child_->status();
}

bool Channel::waitForExit(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!child_->status() && Clock::now() < until) {
    if (!step(until)) break;
  }
  return child_->status().has_value();
}

}  // namespace host::internal
