#include "vesh/base/posix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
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

Result<Pipe> MakePipe(Blocking mode) {
  int fds[2];
  const int flags = O_CLOEXEC | (mode == Blocking::kNonBlocking ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return {{}, ErrnoError("pipe", errno)};
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (Error err = MoveAboveStdio(p.read)) return {{}, err};
  if (Error err = MoveAboveStdio(p.write)) return {{}, err};
  return {std::move(p), {}};
}

Result<UniqueFd> DuplicateAboveStdio(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!copy) return {{}, ErrnoError("dup", errno)};
  return {std::move(copy), {}};
}

Error MoveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  auto [moved, err] = DuplicateAboveStdio(fd.get());
  if (err) return err;
  fd = std::move(moved);
  return {};
}

Error SetBlocking(int fd, Blocking mode) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ErrnoError("fcntl O_NONBLOCK", errno);
  const int wanted = mode == Blocking::kNonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
    return ErrnoError("fcntl O_NONBLOCK", errno);
  }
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
  (void)SetBlocking(file.get(), Blocking::kBlocking);
  return ReadFd(file.get(), maxBytes, path);
}

Result<std::string> ReadFd(int fd, std::size_t maxBytes, std::string_view name) {
  std::string contents;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // One byte past the bound is enough to refuse: /dev/zero behind a bound
    // of 1 KiB costs 1 KiB of reading, not a buffer's worth.
    const std::size_t want = std::min(buf.size(), maxBytes - contents.size() + 1);
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n == 0) return {std::move(contents), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return {"", ErrnoError(Sprintf("read %s", {name}), errno)};
    }
    if (contents.size() + static_cast<std::size_t>(n) > maxBytes) {
      return {"", Error(Sprintf("read %s: file larger than %d bytes", {name, maxBytes}),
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

namespace {

// splitmix64 over one shared counter: every call gets a fresh value.
// Processes differ by their seed and, as fork copies the counter, by the
// process id mixed into each value.
std::uint64_t fallbackRandom() {
  static std::atomic<std::uint64_t> state{[] {
    const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
    const auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(wall) ^ (static_cast<std::uint64_t>(mono) << 17) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  }()};
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15;
  std::uint64_t z = state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
  z ^= static_cast<std::uint64_t>(::getpid()) << 32;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  for (std::size_t i = got; i < out.size(); i += sizeof(std::uint64_t)) {
    const std::uint64_t word = fallbackRandom();
    std::memcpy(out.data() + i, &word, std::min(sizeof word, out.size() - i));
  }
}

}  // namespace base
