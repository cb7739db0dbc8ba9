/*
 * Reads a descriptor so that a stop can end a blocked wait: poll watches the input and the stop
 * pipe together, and a stop without waiting input becomes end of input.
 */
#include "vesh/serve/stop_aware_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vesh/base/posix.h"
#include "vesh/serve/internal/sigterm_stop.h"

namespace serve {

base::Result<std::size_t> StopAwareFdInput::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  // ServeStdio flushes its held responses here, so they go out before this read can block.
  if (beforeRead_) beforeRead_();
  for (;;) {
    const int stopFd = internal::stopPipeFd();
    if (stopFd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) return {0, base::ErrnoError("poll", errno)};
      // Ready bytes win over a stop: they may finish the request in hand.
      const bool inputReady = ready > 0 && fds[0].revents != 0;
      if (!inputReady) {
        if (internal::stopRequested()) return {0, base::EndOfInput()};
        // Interrupted by some other signal, so wait again.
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
