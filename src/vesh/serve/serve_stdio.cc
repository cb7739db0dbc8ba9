#include "vesh/serve/serve_stdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/serve/internal/held_responses.h"
#include "vesh/serve/internal/serve_checked.h"
#include "vesh/serve/internal/stop_signals.h"
#include "vesh/serve/internal/watcher.h"
#include "vesh/serve/stop_aware_input.h"

namespace serve {
namespace {

constexpr std::size_t kInputBufferSize = 256 * 1024;

// Whether answers can still reach the host. A write that failed says so; so
// does a pipe or socket whose other end is gone, found before anything is
// written to it (POLLERR for a pipe without a reader, POLLHUP for a socket
// closed both ways).
base::Error outputGone(const internal::HeldResponses& held, int fd) {
  if (base::Error err = held.Err()) return err;
  pollfd p{fd, POLLOUT, 0};
  if (fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    return base::Error("serve: standard output is closed at its other end");
  }
  return {};
}

// outputGone before each handler, with the descriptor looked at again only
// once input was read since the last look, or a millisecond passed: requests
// that arrived together cost one poll, not one each, and a host that leaves
// is still noticed before the next of its requests or the next slow handler.
class OutputWatch {
 public:
  OutputWatch(const internal::HeldResponses& held, int fd) : held_(held), fd_(fd) {}

  void inputRead() { stale_ = true; }

  base::Error check() {
    if (base::Error err = held_.Err()) return err;
    const auto now = std::chrono::steady_clock::now();
    if (!stale_ && now - lastLook_ < kLookEvery) return {};
    stale_ = false;
    lastLook_ = now;
    return outputGone(held_, fd_);
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{1};

  const internal::HeldResponses& held_;
  int fd_;
  bool stale_ = true;
  std::chrono::steady_clock::time_point lastLook_;
};

// Ends a stream that the loop gave up on in stages, when the host is a
// socket (a TCP bridge such as socat): the answer's end is sent as the end
// of output, then input is read and dropped until the peer closes (at most
// kLingerFor or kLingerBytes). Closing at once with requests still unread
// lets the bridge reset the connection (RFC 9112 section 9.6), and a bridge
// that sees its child exit with a failure status may end before passing the
// answer on; either way the client loses the answer.
void lingerOnSocket(int out) {
  constexpr std::chrono::milliseconds kLingerFor{1000};
  constexpr std::size_t kLingerBytes = 1 << 20;
  struct stat st {};
  if (::fstat(out, &st) != 0 || !S_ISSOCK(st.st_mode) || ::shutdown(out, SHUT_WR) != 0) return;
  const auto end = std::chrono::steady_clock::now() + kLingerFor;
  char buf[16 * 1024];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {internal::stopPipeFd(), POLLIN, 0}};
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0 ||
        fds[1].revents != 0) {
      return;
    }
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options) {
  return internal::serveStdio(routes, out, options).err;
}

internal::Outcome internal::serveStdio(std::span<protocol::Route* const> routes,
                                       const ProtectedStdout& out, const ServeOptions& options) {
  if (!out.Stream()) return {base::Error("serve: standard output is not protected")};
  // Held for the final flush too: a second signal must not end the process
  // before the answers already given are written.
  std::optional<internal::StopSignals> stop;
  if (options.StopOnSigterm) stop.emplace();
  auto held = std::make_shared<internal::HeldResponses>(out.Stream());
  const int outFd = out.Stream()->Fd();
  OutputWatch watch(*held, outFd);
  auto fdIn = std::make_shared<StopAwareFdInput>(STDIN_FILENO, [held, &watch] {
    (void)held->Flush();
    watch.inputRead();
  });
  // Larger than the server's own buffer, which it then keeps: one read takes
  // many pipelined requests, and bodies larger than it are read straight into
  // their destination. A pipe holds 64 KiB, but a file or a socket gives
  // more at once: each read costs a look at standard output as well, and a
  // system call is dear where every one of them empties the TLB.
  auto in = std::make_shared<http::BufferedReader>(std::move(fdIn), kInputBufferSize);
  http::serverHTTP server(in, held);
  // Alive until the last answer is written, which the shutdown grace bounds
  // as well.
  internal::Watcher watcher(
      {options.StopOnSigterm ? internal::stopPipeFd() : -1, outFd, options.ShutdownGrace});
  internal::Outcome outcome = internal::serveChecked(
      server, routes, options,
      {[&watch] { return watch.check(); }, &watcher, [&held] { return held->Flush(); }});
  const base::Error flushErr = held->Flush();
  if (!outcome.err) outcome.err = flushErr;
  if (outcome.unframed && !flushErr) lingerOnSocket(outFd);
  return outcome;
}

}  // namespace serve
