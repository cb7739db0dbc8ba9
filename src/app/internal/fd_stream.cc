/*
 * Writes all the given bytes to a file descriptor, going on after short writes and interrupted
 * calls, and reports a failure with the descriptor's number.
 */
#include "app/internal/fd_stream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace app::internal {

base::Error FdStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("write fd " + std::to_string(fd_) + ": " + strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace app::internal
