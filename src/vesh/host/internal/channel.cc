// The bookkeeping of a conversation with one plugin process: answers matched
// to requests, deadlines, failures, the end of the process. The loop that
// moves the bytes is in channel_io.cc.
#include "vesh/host/internal/channel.h"

#include <signal.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/host/internal/wire.h"

namespace host::internal {
namespace {

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Bounds on the request buffers a channel keeps: enough for a window of
// pipelined calls with bodies of some size, not a lasting copy of a huge one.
constexpr std::size_t kMaxSpareWires = 64;
constexpr std::size_t kMaxSpareWire = 1 << 20;
constexpr std::size_t kMaxSpareBytes = 8 << 20;
// How far the loop reads a streamed answer ahead of its reader: beyond
// this it stops reading the plugin's output, and the plugin waits.
constexpr std::size_t kFlowAhead = 256 * 1024;

// Marks a wait that the host's interrupt descriptor may end.
class Interruptible {
 public:
  explicit Interruptible(bool& flag) : flag_(flag) { flag_ = true; }
  ~Interruptible() { flag_ = false; }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  bool& flag_;
};

base::Error interruptedError() { return base::Error("interrupted", base::ErrorKind::kInterrupted); }

}  // namespace

base::Result<std::unique_ptr<Channel>> Channel::Open(const PluginOptions& options) {
  auto [child, err] = Child::Spawn(options);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Channel>(new Channel(options, std::move(child))), {}};
}

Channel::Channel(const PluginOptions& options, std::unique_ptr<Child> child)
    : options_(options),
      lines_(options.OnStderrLine, options.MaxStderrLine, options.StderrTailLines),
      child_(std::move(child)),
      reader_(options.Limits),
      lastAnswer_(Clock::now()),
      lastLook_(lastAnswer_) {}

Channel::~Channel() {
  if (!child_->status()) Stop("stopped by the host");
  for (Pending& x : exchanges_) {
    if (x.flow) endFlow(x, base::Error("plugin " + options_.Executable + ": stopped by the host"));
  }
}

[[gnu::hot]] bool Channel::Enqueue(Pending& x) {
  if (Failing()) {
    x.result = {Response(), FailureReport()};
  } else if (closing_ || ending_ || !child_->in().valid()) {
    x.result = {Response(), base::Error("plugin " + options_.Executable + ": " + x.what +
                                        " not sent: its input is closed")};
  }
  const bool idle = Empty();
  const std::size_t budgetAt = x.budgetAt;
  exchanges_.push_back(std::move(x));
  // A plugin waiting for work gets it at once. Requests sent while others
  // are in flight wait for the loop, which writes them together: one write
  // per request would wake the plugin once per request.
  if (idle && !exchanges_.back().result) {
    const bool open = child_->in().valid();
    writeSome();
    if (open && !child_->in().valid() && exchanges_.back().written == 0 && !Failing()) {
      x = std::move(exchanges_.back());
      exchanges_.pop_back();
      stamped_ = std::min(stamped_, exchanges_.size());
      if (budgetAt != std::string::npos) {  // to be stamped again where it goes
        x.budgetAt = budgetAt;
        x.budgetLen = x.wire.find('\r', budgetAt) - budgetAt;
      }
      return false;
    }
  }
  if (exchanges_.back().internal) skipInternal();
  // The caller's body is the caller's again when Send returns.
  Pending& sent = exchanges_.back();
  if (sent.body.empty()) return true;
  if (sent.written >= sent.size()) {
    sent.written = sent.wire.size();
  } else {
    sent.wire.append(sent.body);
  }
  sent.body = {};
  return true;
}

[[gnu::hot]] base::Error Channel::SettleFront() {
  if (Empty()) return {};
  const Interruptible scope(interruptible_);
  interrupted_ = false;
  // The caller has moved on from a streamed answer that has not ended: the
  // loop must read past it, and the stream could not take it all anyway.
  if (answered_ < received_ && exchanges_[answered_].flow) {
    endFlow(exchanges_[answered_],
            base::Error("plugin " + options_.Executable + ": the rest of the answer to " +
                        exchanges_[answered_].what + " was dropped: a later answer was asked for"));
  }
  if (exchanges_[received_].result || readBeforePolling()) return {};
  while (!exchanges_[received_].result) {
    const std::optional<Clock::time_point> deadline = exchanges_[received_].deadline;
    // The answer may be waiting in the pipe while the host was busy
    // elsewhere: that is no fault of the plugin's.
    if (deadline && Clock::now() >= *deadline) {
      if (!takeWhatIsThere()) missDeadline(exchanges_[received_]);
      continue;
    }
    if (!step(deadline)) {
      const std::string what = exchanges_[received_].what;
      fail("no answer to " + what + ": nothing left to wait for", Ending::kAtOnce);
      if (!exchanges_[received_].result) {
        settleOpen(base::Error("plugin " + options_.Executable + ": no answer to " + what));
      }
    }
    if (interrupted_) {
      interrupted_ = false;
      return interruptedError();
    }
  }
  return {};
}

// Reads without waiting as long as bytes come; true when the oldest
// exchange got settled that way.
bool Channel::takeWhatIsThere() {
  for (;;) {
    const std::uint64_t before = bytesRead_;
    step(Clock::now());
    if (exchanges_[received_].result) return true;
    if (bytesRead_ == before || Failing()) return false;
  }
}

// An answer that is in the pipe already is taken with one read, without
// the poll before it. A plugin that answers more slowly than the host
// turns from writing to reading would make that read a wasted system call
// per request, so it is tried only while it pays, and once in a while
// again. True when the oldest exchange got settled that way.
[[gnu::hot]] bool Channel::readBeforePolling() {
  constexpr unsigned kRetryAfter = 32;
  if (!readFirstPays_ && ++readFirstSkipped_ < kRetryAfter) return false;
  readFirstSkipped_ = 0;
  if (!child_->out().valid() || ending_ || answered_ >= writing_ || flowFull()) return false;
  const std::uint64_t before = bytesRead_;
  readOutput();
  readFirstPays_ = bytesRead_ != before;
  return exchanges_[received_].result.has_value();
}

base::Error Channel::FillFlow(Flow& flow) {
  const Interruptible scope(interruptible_);
  interrupted_ = false;
  while (flow.unread() == 0 && !flow.ended) {
    Pending& x = exchanges_[answered_];  // only the answer being read has a flow
    assert(x.flow.get() == &flow);
    if (x.deadline && Clock::now() >= *x.deadline) {
      step(Clock::now());  // what is in the pipe already is no fault of the plugin's
      if (flow.unread() > 0 || flow.ended) break;
      endFlow(x, base::Error(base::Sprintf("plugin %s: the answer to %s did not end within %d ms",
                                           {options_.Executable, x.what, x.timeout.count()}),
                             base::ErrorKind::kDeadline));
      break;
    }
    if (!step(x.deadline)) {
      fail("no end of the answer to " + x.what + ": nothing left to wait for", Ending::kAtOnce);
      if (!flow.ended) {
        endFlow(x, base::Error("plugin " + options_.Executable + ": no end of the answer to " +
                               x.what));
      }
    }
    if (interrupted_) {
      interrupted_ = false;
      return interruptedError();
    }
  }
  return {};
}

// The caller stops waiting; the process goes on, and the answer, when it
// comes, is read and dropped (settleAnswer) unless DeadlineGrace runs out
// first (onTimers).
void Channel::missDeadline(Pending& x) {
  x.result = {Response(),
              base::Error(base::Sprintf("plugin %s: no answer to %s within %d ms",
                                        {options_.Executable, x.what, x.timeout.count()}),
                          base::ErrorKind::kDeadline)};
}

[[gnu::hot]] base::Result<Response> Channel::PopFront() {
  base::Result<Response> r = std::move(*exchanges_[received_].result);
  ++received_;
  skipInternal();
  compact();
  return r;
}

// The host's own exchanges are never handed out: the next one handed out
// is the caller's.
[[gnu::hot]] void Channel::skipInternal() {
  while (received_ < exchanges_.size() && exchanges_[received_].internal) ++received_;
}

std::size_t Channel::Size() const {
  std::size_t n = 0;
  for (std::size_t i = received_; i < exchanges_.size(); ++i) n += exchanges_[i].internal ? 0 : 1;
  return n;
}

bool Channel::Holds(std::string_view id) const {
  for (std::size_t i = received_; i < exchanges_.size(); ++i) {
    if (!exchanges_[i].internal && exchanges_[i].id == id) return true;
  }
  return false;
}

bool Channel::Cancel(std::string_view id) {
  for (std::size_t i = received_; i < exchanges_.size(); ++i) {
    Pending& x = exchanges_[i];
    if (x.internal || x.id != id) continue;
    if (x.result) return false;
    Response res;
    res.Status = 499;
    res.Reason = "Client Closed Request";
    res.Cancelled = true;
    res.RequestId = x.id;
    x.result = {std::move(res), {}};
    return true;
  }
  return false;
}

[[gnu::hot]] std::string Channel::TakeWireBuffer() {
  if (spareWires_.empty()) return {};
  std::string out = std::move(spareWires_.back());
  spareWires_.pop_back();
  spareBytes_ -= out.capacity();
  return out;
}

[[gnu::hot]] void Channel::keepWireBuffer(std::string& wire) {
  const std::size_t size = wire.capacity();
  if (spareWires_.size() >= kMaxSpareWires || size > kMaxSpareWire ||
      spareBytes_ + size > kMaxSpareBytes) {
    return;
  }
  spareBytes_ += size;
  spareWires_.push_back(std::move(wire));
}

[[gnu::hot]] void Channel::compact() {
  const std::size_t n = std::min({received_, writing_, answered_});
  if (n == 0 || (n < 64 && n != exchanges_.size())) return;
  for (std::size_t i = 0; i < n; ++i) keepWireBuffer(exchanges_[i].wire);
  exchanges_.erase(exchanges_.begin(), exchanges_.begin() + static_cast<std::ptrdiff_t>(n));
  received_ -= n;
  writing_ -= n;
  answered_ -= n;
  stamped_ = minus(stamped_, n);
  closeAt_ = minus(closeAt_, n);
}

void Channel::Pump() { step(Clock::now()); }

base::Result<ExitStatus> Channel::WaitExit(std::chrono::milliseconds limit) {
  const Interruptible scope(interruptible_);
  interrupted_ = false;
  const Clock::time_point until = Clock::now() + limit;
  while (!child_->status() && Clock::now() < until && step(until)) {
    if (interrupted_) {
      interrupted_ = false;
      return {{}, interruptedError()};
    }
  }
  if (auto status = child_->status()) return {*status, {}};
  return {{}, base::Errorf("plugin still running after %d ms", {limit.count()})};
}

ExitStatus Channel::Stop(std::string_view reason) {
  settleOpen(base::Error(std::string(reason)));
  beginStop(Ending::kGentle);
  while (!child_->status()) {
    if (!step(std::nullopt)) child_->Reap();
  }
  onEnded();
  return *child_->status();
}

void Channel::BeginStop() { beginStop(Ending::kGentle); }

base::Error Channel::FailureReport() const {
  if (failure_) return failure_;
  if (!pendingCause_ || uncleanOnly_) return {};
  return base::Error("plugin " + options_.Executable + ": " + *pendingCause_ +
                     "; being stopped by the host" + lines_.Report());
}

std::optional<std::string> Channel::ClosingAfter() const {
  if (!closing_) return std::nullopt;
  return closingWhat_;
}

// When the process is given up for an answer that is late: DeadlineGrace
// after the deadline of the exchange the plugin is answering, or after the
// plugin could have started it with the budget it was sent, if later.
[[gnu::hot]] std::optional<Clock::time_point> Channel::graceEnd() const {
  if (ending_ || answered_ >= exchanges_.size() || (closing_ && answered_ > closeAt_)) {
    return std::nullopt;
  }
  const Pending& x = exchanges_[answered_];
  if (!x.deadline) return std::nullopt;
  return std::max(*x.deadline, lastAnswer_ + x.budgetSent) + options_.DeadlineGrace;
}

[[gnu::hot]] std::optional<Clock::time_point> Channel::nextTimer() const {
  std::optional<Clock::time_point> next = graceEnd();
  if (!child_->status() && (stop_ == StopStep::kInputClosed || stop_ == StopStep::kTerminated)) {
    next = next ? std::min(*next, escalateAt_) : escalateAt_;
  }
  return next;
}

[[gnu::hot]] void Channel::onTimers() {
  if (child_->status()) return;
  const Clock::time_point now = Clock::now();
  if (stop_ == StopStep::kInputClosed && now >= escalateAt_) {
    terminate();
  } else if (stop_ == StopStep::kTerminated && now >= escalateAt_) {
    child_->Kill(SIGKILL);
    stop_ = StopStep::kKilled;
  }
  if (const auto end = graceEnd(); end && now >= *end) {
    const Pending& x = exchanges_[answered_];
    fail(base::Sprintf("no answer to %s within %d ms, nor in the %d ms grace after its deadline",
                       {x.what, x.timeout.count(), options_.DeadlineGrace.count()}),
         Ending::kAtOnce);
  }
}

[[gnu::hot]] void Channel::feedOutput(std::string_view bytes) {
  constexpr std::size_t kFirstBytes = 256;
  if (firstBytes_.size() < kFirstBytes) {
    firstBytes_.append(bytes.substr(0, kFirstBytes - firstBytes_.size()));
  }
  while (!bytes.empty() && !ending_) {
    if (answered_ >= exchanges_.size() || (closing_ && answered_ > closeAt_)) {
      fail("output with no request outstanding: " + quoteForError(bytes), Ending::kAtOnce);
      return;
    }
    Pending& x = exchanges_[answered_];
    if (!readerBusy_) {
      reader_.Begin(x.method,
                    x.passesBody() ? ResponseReader::Body::kPass : ResponseReader::Body::kKeep);
      readerBusy_ = true;
    }
    auto [n, err] = reader_.Feed(bytes);
    bytes.remove_prefix(n);
    if (err) {
      fail("malformed answer to " + x.what + ": " + err.message(), Ending::kAtOnce);
      return;
    }
    if (!x.headSeen && reader_.HeadComplete()) {
      onHead(x);
      if (ending_) return;
    }
    if (!reader_.Passed().empty()) passBody(x, reader_.Passed());
    if (reader_.ReadsToEnd()) beginClosing(answered_);
    if (reader_.Complete()) settleAnswer();
  }
}

// The head of the answer to `x` is in: its id is checked, and a request
// whose body is passed on gets the head (or its stream) now.
[[gnu::hot]] void Channel::onHead(Pending& x) {
  x.headSeen = true;
  const Response& head = reader_.Head();
  // An id of another request in flight shows answers out of order. A
  // foreign id proves nothing: a plugin that could not read a request
  // answers it under an id of its own.
  const std::string_view id = head.Header("X-Request-Id");
  if (!id.empty() && !x.id.empty() && id != x.id) {
    for (std::size_t i = answered_ + 1; i < exchanges_.size(); ++i) {
      if (exchanges_[i].id != id) continue;
      fail("answer to " + x.what + " carries the X-Request-Id " + quoteForError(id) + " of " +
               exchanges_[i].what,
           Ending::kAtOnce);
      return;
    }
  }
  // Settled already (its deadline passed): the answer is dropped.
  if (x.result || !x.passesBody()) return;
  if (x.streamAnswer) {
    x.flow = std::make_shared<Flow>();
    x.flow->channel = this;
    Response res = head;
    res.RequestId = x.id;
    res.BodyStream = std::make_shared<AnswerStream>(x.flow);
    x.result = {std::move(res), {}};
  } else if (x.onHead) {
    if (base::Error err = x.onHead(head)) x.result = {Response(), std::move(err)};
  }
}

void Channel::passBody(Pending& x, std::string_view bytes) {
  if (x.flow) {
    Flow& f = *x.flow;
    if (f.taken > 0) {  // keeps the buffer from growing while the reader takes part of it
      f.bytes.erase(0, f.taken);
      f.taken = 0;
    }
    f.bytes.append(bytes);
    return;
  }
  if (x.result || !x.onBytes) return;  // given up: the rest is dropped
  if (base::Error err = x.onBytes(bytes)) x.result = {Response(), std::move(err)};
}

[[gnu::hot]] bool Channel::flowFull() const {
  return !draining_ && answered_ < exchanges_.size() && exchanges_[answered_].flow &&
         exchanges_[answered_].flow->unread() >= kFlowAhead;
}

// Ends the flow of `x`: at the answer's end with no error, else with the
// error its reader gets once the bytes before it are read. The rest of the
// answer, if any, is dropped.
void Channel::endFlow(Pending& x, base::Error err) {
  Flow& f = *x.flow;
  f.ended = true;
  f.err = std::move(err);
  f.channel = nullptr;
  x.flow.reset();
}

[[gnu::hot]] void Channel::settleAnswer() {
  Pending& x = exchanges_[answered_];
  readerBusy_ = false;
  bool last = false;
  if (x.flow) {
    base::Result<Response> r = reader_.Take();
    last = r.value.LastOnStream;
    x.flow->trailers = std::move(r.value.Trailers);
    endFlow(x, {});
  } else if (!x.result) {  // else its deadline passed, or its callbacks failed: dropped
    base::Result<Response>& r = x.result.emplace(reader_.Take());
    last = r.value.LastOnStream;
    r.value.RequestId = std::move(x.id);  // nothing asks for a settled exchange's id
  } else {
    last = reader_.Take().value.LastOnStream;
  }
  pipelining_ = pipelining_ || !last;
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
  closingWhat_ = exchanges_[index].what;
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
  for (std::size_t i = answered_; i < exchanges_.size(); ++i) {
    if (exchanges_[i].flow) endFlow(exchanges_[i], err);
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
  if (Failing() || ending_) return;
  for (std::size_t i = answered_; i < exchanges_.size(); ++i) {
    if (!exchanges_[i].result) {
      fail("no answer to " + exchanges_[i].what + ": its output ended", Ending::kGentle);
      return;
    }
  }
  if (closing_) return;
  pendingCause_ = "its output ended";
  uncleanOnly_ = true;
  beginStop(Ending::kGentle);
}

void Channel::fail(std::string cause, Ending ending) {
  if (ending_ || Failing()) return;
  pendingCause_ = std::move(cause);
  uncleanOnly_ = false;
  beginStop(ending);
}

// The process has ended: the failure waiting for it can now say how.
void Channel::onEnded() {
  if (!child_->status() || !pendingCause_) return;
  const ExitStatus status = *child_->status();
  const std::string cause = std::move(*pendingCause_);
  pendingCause_.reset();
  if (uncleanOnly_ && !signalled_ && status.Success()) return;
  setFailure(cause, status);
}

void Channel::setFailure(std::string_view cause, const ExitStatus& status) {
  std::string message = "plugin " + options_.Executable + ": ";
  message.append(cause).append("; ");
  if (signalled_) message += "stopped by the host: ";
  message += status.Describe() + lines_.Report();
  failure_ = base::Error(std::move(message));
  settleOpen(failure_);
}

void Channel::beginStop(Ending ending) {
  ending_ = true;
  child_->in().reset();
  if (child_->status()) {
    onEnded();
    return;
  }
  if (ending == Ending::kAtOnce && stop_ < StopStep::kTerminated) {
    terminate();
  } else if (stop_ == StopStep::kNone) {
    stop_ = StopStep::kInputClosed;
    escalateAt_ = Clock::now() + options_.StopGrace;
  }
}

void Channel::terminate() {
  child_->Kill(SIGTERM);
  signalled_ = true;
  stop_ = StopStep::kTerminated;
  escalateAt_ = Clock::now() + options_.TermGrace;
}

}  // namespace host::internal

namespace host {

base::Result<std::size_t> AnswerStream::Read(std::span<char> buf) {
  internal::Flow& f = *flow_;
  while (f.unread() == 0 && !f.ended) {
    if (base::Error err = f.channel->FillFlow(f)) return {0, err};
  }
  if (f.unread() == 0) return {0, f.err ? f.err : base::EndOfInput()};
  const std::size_t n = std::min(buf.size(), f.unread());
  std::memcpy(buf.data(), f.bytes.data() + f.taken, n);
  f.taken += n;
  if (f.taken == f.bytes.size()) {
    f.bytes.clear();
    f.taken = 0;
  }
  return {n, {}};
}

const Fields& AnswerStream::Trailers() const { return flow_->trailers; }

}  // namespace host
