// The process-level parts of the serving loop: moving standard output aside,
// the SIGTERM stop and the descriptor reader that honours it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vesh/base/fd_stream.h"
#include "vesh/protocol/http/internal/serve_stop.h"
#include "vesh/protocol/http/serve.h"

namespace http {
namespace {

base::Error sysError(std::string_view call) {
  return base::Error(std::string(call) + ": " + std::strerror(errno));
}

// The unbuffered descriptor writer, owning its descriptor: the private copy
// of the real standard output lives as long as the stream does.
class FdWriter : public base::FdOutputStream {
 public:
  explicit FdWriter(int fd) : base::FdOutputStream(fd) {}
  ~FdWriter() override { ::close(fd()); }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
};

// Holds responses until the loop is about to read input, so that answers to
// pipelined requests leave in one write. A failed write is kept and returned
// from every later call: the loop then ends at its next SendResponse.
class HeldResponses : public base::OutputStream {
 public:
  explicit HeldResponses(std::shared_ptr<base::OutputStream> out) : out_(std::move(out)) {}

  base::Error Write(std::string_view bytes) override {
    const std::string_view parts[] = {bytes};
    return WriteV(parts);
  }
  base::Error WriteV(std::span<const std::string_view> parts) override {
    if (err_) return err_;
    for (std::string_view p : parts) held_.append(p);
    return held_.size() >= kWriteAt ? Flush() : base::Error();
  }
  base::Error Flush() {
    if (err_ || held_.empty()) return err_;
    err_ = out_->Write(held_);
    held_.clear();
    return err_;
  }

 private:
  static constexpr std::size_t kWriteAt = 64 * 1024;
  std::shared_ptr<base::OutputStream> out_;
  std::string held_;
  base::Error err_;
};

// The signal handler may only touch lock-free atomics and call write().
std::atomic<bool> stopFlag{false};
std::atomic<int> stopPipeRead{-1};
std::atomic<int> stopPipeWrite{-1};
struct sigaction savedAction;

void onSigterm(int) {
  const int savedErrno = errno;
  stopFlag.store(true);
  const int fd = stopPipeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // full pipe: already readable
  }
  errno = savedErrno;
}

void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

namespace internal {

SigtermStop::SigtermStop() {
  stopFlag.store(false);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopPipeRead.store(fds[0]);
    stopPipeWrite.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = onSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  ::sigaction(SIGTERM, &action, &savedAction);
}

SigtermStop::~SigtermStop() {
  ::sigaction(SIGTERM, &savedAction, nullptr);
  const int readFd = stopPipeRead.exchange(-1);
  const int writeFd = stopPipeWrite.exchange(-1);
  if (readFd >= 0) ::close(readFd);
  if (writeFd >= 0) ::close(writeFd);
}

bool stopRequested() { return stopFlag.load(); }
int stopPipeFd() { return stopPipeRead.load(); }

}  // namespace internal

ProtectedStdout::~ProtectedStdout() { restore(); }

ProtectedStdout::ProtectedStdout(ProtectedStdout&& other) noexcept
    : stream_(std::move(other.stream_)), fd_(std::exchange(other.fd_, -1)) {}

ProtectedStdout& ProtectedStdout::operator=(ProtectedStdout&& other) noexcept {
  if (this != &other) {
    restore();
    stream_ = std::move(other.stream_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ProtectedStdout::restore() {
  if (fd_ < 0) return;
  // Bytes printed while protected belong to standard error, where they were
  // meant to go: flush them before descriptor 1 changes back.
  flushStandardOutput();
  ::dup2(fd_, STDOUT_FILENO);
  fd_ = -1;
  stream_.reset();
}

base::Result<ProtectedStdout> ProtectStdout() {
  flushStandardOutput();
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return {{}, sysError("dup")};
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    base::Error err = sysError("dup2");
    ::close(fd);
    return {{}, err};
  }
  base::Result<ProtectedStdout> out;
  out.value.stream_ = std::make_shared<FdWriter>(fd);
  out.value.fd_ = fd;
  return out;
}

base::Result<std::size_t> StopAwareFdInput::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (beforeRead_) beforeRead_();
  for (;;) {
    const int stopFd = internal::stopPipeFd();
    if (stopFd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) return {0, sysError("poll")};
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
    if (errno != EINTR) return {0, sysError("read")};
  }
}

base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options) {
  if (!out.Stream()) return base::Error("http: standard output is not protected");
  auto held = std::make_shared<HeldResponses>(out.Stream());
  auto in = std::make_shared<StopAwareFdInput>(STDIN_FILENO, [held] { (void)held->Flush(); });
  serverHTTP server(in, held);
  server.RegisterRoutes(routes);
  const base::Error err = Serve(server, options);
  const base::Error flushErr = held->Flush();
  return err ? err : flushErr;
}

std::string NewRequestID() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {  // no getrandom (old kernel, seccomp): still unique enough
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

}  // namespace http
