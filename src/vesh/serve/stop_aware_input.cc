#include "vesh/serve/stop_aware_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "vesh/base/posix.h"
#include "vesh/serve/internal/stop_signals.h"

namespace serve {
namespace {

// A regular file never makes a read wait, so it needs no check at all.
// Elsewhere a read that refuses to wait (RWF_NOWAIT) takes the bytes that are
// ready without a poll; where the descriptor cannot do that, poll first.
bool isRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

base::Error readStopped() {
  return base::Error("serve: request body read stopped", base::ErrorKind::kInterrupted);
}

}  // namespace

base::Result<std::size_t> StopAwareFdInput::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (beforeRead_) beforeRead_();
  if (check_ == ReadyCheck::kUnknown) {
    check_ = isRegularFile(fd_) ? ReadyCheck::kNone : ReadyCheck::kReadFirst;
  }
  const std::stop_token readStop = internal::readStopToken();
  for (;;) {
    const int stopFd = internal::stopPipeFd();
    const bool watch = stopFd >= 0 || readStop.stop_possible();
    if (watch && check_ == ReadyCheck::kReadFirst) {
      iovec iov{buf.data(), buf.size()};
      const ssize_t n = ::preadv2(fd_, &iov, 1, -1, RWF_NOWAIT);
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, base::EndOfInput()};
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        check_ = ReadyCheck::kPoll;
      } else if (errno != EAGAIN && errno != EINTR) {
        return {0, base::ErrnoError("read", errno)};
      }
    }
    if (watch && check_ != ReadyCheck::kNone) {
      if (readStop.stop_requested()) return {0, readStopped()};
      pollfd fds[3] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}, {-1, POLLIN, 0}};
      std::optional<std::stop_callback<std::function<void()>>> wake;
      if (readStop.stop_possible()) {
        if (base::Error err = wakeFd(fds[2].fd)) return {0, err};
        wake.emplace(readStop, [fd = fds[2].fd] {
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        });
      }
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0 && errno != EINTR) return {0, base::ErrnoError("poll", errno)};
      // Ready bytes win over a stop: they may finish the request in hand.
      const bool inputReady = ready > 0 && fds[0].revents != 0;
      if (!inputReady) {
        if (internal::stopRequested()) return {0, base::EndOfInput()};
        if (readStop.stop_requested()) return {0, readStopped()};
        continue;
      }
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, base::EndOfInput()};
    if (errno != EINTR) return {0, base::ErrnoError("read", errno)};
  }
}

base::Error StopAwareFdInput::wakeFd(int& fd) {
  if (!wake_) {
    const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) return base::ErrnoError("eventfd", errno);
    wake_ = base::UniqueFd(made);
  }
  // A wake left by an earlier request's token would end this wait at once.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
  fd = wake_.get();
  return {};
}

}  // namespace serve
