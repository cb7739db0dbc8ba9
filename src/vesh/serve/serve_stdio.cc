#include "vesh/serve/serve_stdio.h"

#include <poll.h>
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
#include "vesh/serve/internal/sigterm_stop.h"
#include "vesh/serve/stop_aware_input.h"

namespace serve {
namespace {

constexpr std::size_t kInputBufferSize = 64 * 1024;

// Whether answers can still reach the host. A write that failed says so; so
// does a pipe or socket whose other end is gone, found before anything is
// written to it (POLLERR for a pipe without a reader, POLLHUP for a socket
// closed both ways).
base::Error outputGone(const internal::HeldResponses& held, int fd) {
  if (held.Err()) return held.Err();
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
    if (held_.Err()) return held_.Err();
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

}  // namespace

base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options) {
  if (!out.Stream()) return base::Error("serve: standard output is not protected");
  // Held for the final flush too: a second SIGTERM must not end the process
  // before the answers already given are written.
  std::optional<internal::SigtermStop> stop;
  if (options.StopOnSigterm) stop.emplace();
  auto held = std::make_shared<internal::HeldResponses>(out.Stream());
  OutputWatch watch(*held, out.Stream()->Fd());
  auto fdIn = std::make_shared<StopAwareFdInput>(STDIN_FILENO, [held, &watch] {
    (void)held->Flush();
    watch.inputRead();
  });
  // Larger than the server's own buffer, which it then keeps: one read takes
  // many pipelined requests (a pipe holds 64 KiB), and bodies larger than it
  // are read straight into their destination.
  auto in = std::make_shared<http::BufferedReader>(std::move(fdIn), kInputBufferSize);
  http::serverHTTP server(in, held);
  const base::Error err =
      internal::serveChecked(server, routes, options, [&watch] { return watch.check(); });
  const base::Error flushErr = held->Flush();
  return err ? err : flushErr;
}

}  // namespace serve
