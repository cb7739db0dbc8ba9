// The loop of a channel: one poll over the plugin's three pipes and its
// process descriptor, writing requests while reading answers and standard
// error, so that a plugin that floods one pipe while the host fills another
// never stalls the pair.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/host/internal/channel.h"

namespace host::internal {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr int kReadRounds = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kMaxIov = 64;
// Without a process descriptor an exit is noticed by asking this often.
constexpr int kReapPollMs = 20;
// How often a wait in one channel lets the background work of the others
// (standard error drained, their stop sequences advanced) have a turn.
constexpr int kBackgroundMs = 10;

// Writing to a plugin that has gone must fail with EPIPE, not end the host
// by SIGPIPE, and pipes have no MSG_NOSIGNAL. So the first write in a
// thread blocks SIGPIPE there for good: a check of the disposition or a
// mask set and restored around each write costs one to three system calls
// per request, which is what a small call costs in all. A SIGPIPE that a
// write to a plugin raised is taken back at once (consumeSigpipe), so none
// is left pending for a later unblock to deliver.
thread_local bool tSigpipeBlocked = false;

[[gnu::hot]] void blockSigpipe() {
  if (tSigpipeBlocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  tSigpipeBlocked = true;
}

void consumeSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{};
  while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

[[gnu::hot]] int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

[[gnu::hot]] bool Channel::step(std::optional<Clock::time_point> until) {
  std::array<pollfd, 5> fds{};
  std::size_t n = 0;
  const auto add = [&](int fd, short events) {
    if (fd < 0) return -1;
    fds[n] = {fd, events, 0};
    return static_cast<int>(n++);
  };
  const bool toWrite = !ending_ && writing_ < writable();
  const int inAt = add(toWrite ? child_->in().get() : -1, POLLOUT);
  // A streamed answer its reader has not caught up with waits in the pipe.
  const int outAt = add(flowFull() ? -1 : child_->out().get(), POLLIN);
  const int errAt = add(child_->err().get(), POLLIN);
  const int exitAt = add(child_->status() ? -1 : child_->exitFd(), POLLIN);
  const bool reapByPolling = !child_->status() && child_->exitFd() < 0;
  if (n == 0 && !reapByPolling) return false;
  const int interruptAt = add(interruptible_ ? options_.InterruptFd : -1, POLLIN);

  if (const auto timer = nextTimer(); timer && (!until || *timer < *until)) until = timer;
  int timeout = pollTimeout(until);
  if (reapByPolling) timeout = timeout < 0 ? kReapPollMs : std::min(timeout, kReapPollMs);
  if (background_) timeout = timeout < 0 ? kBackgroundMs : std::min(timeout, kBackgroundMs);
  if (::poll(fds.data(), n, timeout) < 0) {
    if (errno != EINTR) fail(base::ErrnoError("poll", errno).message(), Ending::kAtOnce);
    return true;
  }
  lastLook_ = Clock::now();
  const auto ready = [&](int at) { return at >= 0 && fds[static_cast<std::size_t>(at)].revents; };
  if (ready(errAt)) readStderr();
  if (ready(outAt)) readOutput();
  if (ready(inAt)) writeSome();
  if (ready(exitAt) || (reapByPolling && child_->Reap())) onExit();
  if (ready(interruptAt)) interrupted_ = true;
  if (background_) background_();
  onTimers();
  return true;
}

[[gnu::hot]] void Channel::writeSome() {
  std::array<iovec, kMaxIov> iov;
  blockSigpipe();
  while (child_->in().valid() && !ending_) {
    while (writing_ < writable() && exchanges_[writing_].written == exchanges_[writing_].size()) {
      Pending& x = exchanges_[writing_];
      if (x.bodyStream) {
        if (!refill(x)) return;
        continue;
      }
      ++writing_;
    }
    if (closing_ && writing_ > closeAt_) {
      child_->in().reset();  // the plugin ends after this answer: let it see the end
      return;
    }
    if (writing_ >= writable()) return;
    stampBudgets();
    const std::size_t count = gather(iov.data(), iov.size());
    const ssize_t written = ::writev(child_->in().get(), iov.data(), static_cast<int>(count));
    if (written >= 0) {
      advance(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // EPIPE: the plugin stopped reading. Its answers may still come; what
    // cannot be sent is settled when its output ends.
    if (errno == EPIPE) consumeSigpipe();
    if (errno != EPIPE) fail(base::ErrnoError("write to plugin", errno).message(), Ending::kAtOnce);
    child_->in().reset();
    return;
  }
}

// Makes the Vesh-Timeout of each head about to go out the budget left
// now: a request that waited behind others has less of it ("500" at Send
// may leave as "120").
[[gnu::hot]] void Channel::stampBudgets() {
  const std::size_t end = std::min(writable(), writing_ + kMaxIov);
  const Clock::time_point now = Clock::now();
  for (std::size_t i = std::max(writing_, stamped_); i < end; ++i) {
    stamped_ = i + 1;
    Pending& x = exchanges_[i];
    if (x.budgetAt != std::string::npos && x.written == 0 && x.deadline) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*x.deadline - now),
                   std::chrono::milliseconds(0));
      const std::string digits = std::to_string(left.count());
      x.wire.replace(x.budgetAt, x.budgetLen, digits);
      x.budgetSent = left;
    }
    x.budgetAt = std::string::npos;
    if (x.bodyStream || (closing_ && i >= closeAt_)) break;
  }
}

// Gathers the bytes ready to go, from the first exchange not yet written
// on, stopping where a body stream has to be read again or the plugin ends.
[[gnu::hot]] std::size_t Channel::gather(iovec* iov, std::size_t max) const {
  std::size_t count = 0;
  for (std::size_t i = writing_; i < writable() && count < max; ++i) {
    const Pending& x = exchanges_[i];
    if (x.written < x.wire.size()) {
      iov[count++] = {const_cast<char*>(x.wire.data()) + x.written, x.wire.size() - x.written};
    }
    if (x.written < x.size() && !x.body.empty() && count < max) {
      const std::size_t from = x.written > x.wire.size() ? x.written - x.wire.size() : 0;
      iov[count++] = {const_cast<char*>(x.body.data()) + from, x.body.size() - from};
    }
    if (x.bodyStream || (closing_ && i >= closeAt_)) break;
  }
  return count;
}

[[gnu::hot]] void Channel::advance(std::size_t n) {
  for (std::size_t i = writing_; n > 0 && i < exchanges_.size(); ++i) {
    Pending& x = exchanges_[i];
    const std::size_t take = std::min(n, x.size() - x.written);
    x.written += take;
    n -= take;
  }
}

// Reads the next piece of a body stream into the exchange: as it is for a
// stream with a length, else as one chunk ("1a\r\n<26 bytes>\r\n"; the last
// chunk "0\r\n\r\n"). The piece is read in place, behind room for its
// chunk-size line, and goes out from where that line starts.
bool Channel::refill(Pending& x) {
  constexpr std::size_t kSizeRoom = 18;  // "ffffffffffffffff\r\n"
  const std::size_t want =
      x.streamLeft ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, *x.streamLeft))
                   : kChunkBytes;
  x.wire.resize(kSizeRoom + want);
  base::Result<std::size_t> got;
  if (want > 0) got = x.bodyStream->Read(std::span(x.wire.data() + kSizeRoom, want));
  const std::size_t n = std::min(got.value, want);
  x.wire.resize(kSizeRoom + n);
  x.written = kSizeRoom;
  base::Error failure;
  if (x.streamLeft) {
    *x.streamLeft -= n;
    if (*x.streamLeft == 0) {
      x.bodyStream.reset();
    } else if (got.err.IsEndOfInput()) {
      failure = base::Errorf("its stream ended %d bytes before its length", {*x.streamLeft});
    } else if (got.err || n == 0) {
      failure = got.err ? got.err : base::Error("a read returned nothing");
    }
  } else {
    if (n > 0) {
      char line[kSizeRoom + 1];
      const auto len = static_cast<std::size_t>(std::snprintf(line, sizeof line, "%zx\r\n", n));
      x.written = kSizeRoom - len;
      std::memcpy(x.wire.data() + x.written, line, len);
      x.wire += "\r\n";
    }
    if (got.err.IsEndOfInput()) {
      x.wire += "0\r\n\r\n";
      x.bodyStream.reset();
    } else if (got.err || n == 0) {
      failure = got.err ? got.err : base::Error("a read returned nothing");
    }
  }
  if (failure) {
    fail("request body for " + x.what + " failed: " + failure.message(), Ending::kAtOnce);
    return false;
  }
  return true;
}

[[gnu::hot]] void Channel::readOutput() {
  std::array<char, kReadBytes> buf;
  // A full buffer leaves the rest of a large answer in the pipe: it is read
  // on without a poll in between, for a few rounds, so that a plugin that
  // writes without end does not keep the loop from its other work.
  for (int round = 0; round < kReadRounds && child_->out().valid() && !flowFull();) {
    const ssize_t n = ::read(child_->out().get(), buf.data(), buf.size());
    if (n > 0) {
      bytesRead_ += static_cast<std::uint64_t>(n);
      if (!ending_) feedOutput(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < buf.size() || ending_) return;
      ++round;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    onOutputEnd();  // the end, or a read error that ends it just the same
    return;
  }
}

void Channel::readStderr() {
  std::array<char, kReadBytes> buf;
  while (child_->err().valid()) {
    const ssize_t n = ::read(child_->err().get(), buf.data(), buf.size());
    if (n > 0) {
      lines_.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    lines_.Finish();
    child_->err().reset();
    return;
  }
}

// The process has ended: take in everything it wrote before, then its
// status. A pipe that stays open (a child of the plugin holds it) counts as
// ended once it runs dry.
void Channel::onExit() {
  child_->Reap();
  draining_ = true;
  while (child_->err().valid()) {
    pollfd p{child_->err().get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      lines_.Finish();
      child_->err().reset();
      break;
    }
    readStderr();
  }
  while (child_->out().valid()) {
    pollfd p{child_->out().get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      onOutputEnd();
      break;
    }
    readOutput();
  }
  onEnded();
}

}  // namespace host::internal
