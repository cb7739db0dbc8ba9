#include "vesh/base/posix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vesh/base/format.h"

namespace base {

Error ErrnoError(std::string_view context, int errnum) {
  std::string message(context);
  message += ": ";
  message += std::strerror(errnum);
  return Error(std::move(message));
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close(std::string_view what) {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails; retrying could close
  // a descriptor that another thread has just been given.
  if (::close(release()) != 0) return ErrnoError(std::string("close ").append(what), errno);
  return {};
}

namespace {

// Waits until `fd` takes bytes again; false when poll itself fails.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

[[gnu::hot]] Result<std::size_t> WriteAll(int fd, std::string_view bytes,
                                          std::string_view context) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
    return {done, ErrnoError(context, errno)};
  }
  return {done, {}};
}

Result<std::size_t> WriteAll(int fd, std::span<const std::string_view> parts,
                             std::string_view context) {
  if (parts.size() == 1) return WriteAll(fd, parts[0], context);
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t done = 0;
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
      return {done, ErrnoError(context, errno)};
    }
    done += static_cast<std::size_t>(n);
    // Skip what went out; a short write leaves the rest of one part.
    while (first < iov.size() && static_cast<std::size_t>(n) >= iov[first].iov_len) {
      n -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= static_cast<std::size_t>(n);
    }
  }
  return {done, {}};
}

namespace {

// Why the object open on `fd` is nothing to read whole; empty when it is.
// Reading a named pipe would wait for a writer, perhaps forever.
std::string_view notAFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  if (S_ISFIFO(st.st_mode)) return "a named pipe, not a file";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a file";
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, as opening a named pipe for reading waits for a writer.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int errnum = errno;
    struct stat st;
    // A socket cannot be opened at all; say what it is.
    if (errnum == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return {"", Error("read " + path + ": a socket, not a file")};
    }
    return {"", ErrnoError("open " + path, errnum)};
  }
  if (const std::string_view why = notAFile(file.get()); !why.empty()) {
    return {"", Error("read " + path + ": " + std::string(why))};
  }
  // Blocking reads again: a device such as a terminal may make us wait.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags != -1) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string contents;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n == 0) return {std::move(contents), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", ErrnoError("read " + path, errno)};
    }
    if (contents.size() + static_cast<std::size_t>(n) > maxBytes) {
      return {"", Error(Sprintf("read %s: file larger than %d bytes", {path, maxBytes}),
                        ErrorKind::kTooLarge)};
    }
    contents.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Error EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every number below `fd` is open, so open(2) gives `fd` itself; not
    // close-on-exec, as a standard descriptor passes to children.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return ErrnoError("open /dev/null", errno);
    if (opened != fd) {  // only when a thread opened one meanwhile, against the contract
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return {};
}

}  // namespace base
