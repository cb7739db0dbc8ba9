#include "vesh/base/fd_stream.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"

namespace base {

FdOutputStream::FdOutputStream(int fd) : fd_(fd), context_(Sprintf("write fd %d", {fd})) {}

// A success is made afresh rather than moved out of the result: moving an
// Error's two short strings copies them through the C library's memcpy, a
// call (and a code page) a log entry would otherwise pay after its write(2).
[[gnu::hot]] Error FdOutputStream::Write(std::string_view bytes) {
  Result<std::size_t> r = WriteAll(fd_, bytes, context_);
  if (!r.err) [[likely]]
    return {};
  return std::move(r.err);
}

Error FdOutputStream::WriteV(std::span<const std::string_view> parts) {
  return WriteAll(fd_, parts, context_).err;
}

Result<std::size_t> FdInputStream::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfInput()};
    if (errno != EINTR) return {0, ErrnoError(Sprintf("read fd %d", {fd_}), errno)};
  }
}

}  // namespace base
