/*
 * Reads and writes file descriptors with plain system calls and no buffer. Calls interrupted by a
 * signal are repeated, and short writes are continued until everything is out; other failures come
 * back as an Error with the descriptor and the system's reason.
 */
#include "base/fd_stream.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace base {
namespace {

Error sysError(std::string_view op, int fd, int errnum) {
  return Errorf("%s fd %d: %s", {op, fd, std::strerror(errnum)});
}

}  // namespace

[[gnu::hot]] Error FdOutputStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", fd_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error FdOutputStream::WriteV(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    // Empty parts are left out; if nothing remains, no call is made.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // writev takes at most IOV_MAX entries; the outer loop sends the rest.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", fd_, errno);
    }
    // Skip what went out; a short write leaves the rest of one part.
    while (first < iov.size() && static_cast<std::size_t>(n) >= iov[first].iov_len) {
      n -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < iov.size()) {
      // With parts of 5 and 7 bytes and 8 written, the first is skipped and the second goes on 3
      // bytes in, with 4 left.
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= static_cast<std::size_t>(n);
    }
  }
  return {};
}

Result<std::size_t> FdInputStream::Read(std::span<char> buf) {
  // Otherwise a read of 0 bytes would look like the end of input.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfInput()};
    if (errno != EINTR) return {0, sysError("read", fd_, errno)};
  }
}

}  // namespace base
