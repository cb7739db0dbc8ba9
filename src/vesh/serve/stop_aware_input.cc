#include "vesh/serve/stop_aware_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

base::Result<std::size_t> StopAwareFdInput::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (beforeRead_) beforeRead_();
  if (check_ == ReadyCheck::kUnknown) {
    check_ = isRegularFile(fd_) ? ReadyCheck::kNone : ReadyCheck::kReadFirst;
  }
  for (;;) {
    const int stopFd = internal::stopPipeFd();
    if (stopFd >= 0 && check_ == ReadyCheck::kReadFirst) {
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
    if (stopFd >= 0 && check_ != ReadyCheck::kNone) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) return {0, base::ErrnoError("poll", errno)};
      // Ready bytes win over a stop: they may finish the request in hand.
      const bool inputReady = ready > 0 && fds[0].revents != 0;
      if (!inputReady) {
        if (internal::stopRequested()) return {0, base::EndOfInput()};
        continue;
      }
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, base::EndOfInput()};
    if (errno != EINTR) return {0, base::ErrnoError("read", errno)};
  }
}

}  // namespace serve
