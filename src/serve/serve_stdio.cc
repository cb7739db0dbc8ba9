#include "vesh/serve/serve_stdio.h"

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "vesh/base/fd_stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/serve/internal/held_responses.h"
#include "vesh/serve/internal/serve_checked.h"
#include "vesh/serve/internal/sigterm_stop.h"
#include "vesh/serve/stop_aware_input.h"

namespace serve {
namespace {

// Whether answers can still reach the host. A write that failed says so; so
// does a pipe or socket whose other end is gone, found before anything is
// written to it (POLLERR for a pipe without a reader, POLLHUP for a socket
// closed both ways).
base::Error outputGone(const internal::HeldResponses& held, int fd) {
  if (held.Err()) return held.Err();
  pollfd p{fd, POLLOUT, 0};
  if (fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
    return base::Error("http: standard output is closed at its other end");
  }
  return {};
}

}  // namespace

base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options) {
  if (!out.Stream()) return base::Error("http: standard output is not protected");
  // Held for the final flush too: a second SIGTERM must not end the process
  // before the answers already given are written.
  std::optional<internal::SigtermStop> stop;
  if (options.StopOnSigterm) stop.emplace();
  auto held = std::make_shared<internal::HeldResponses>(out.Stream());
  auto in = std::make_shared<StopAwareFdInput>(STDIN_FILENO, [held] { (void)held->Flush(); });
  http::serverHTTP server(in, held);
  const auto* fdOut = dynamic_cast<const base::FdOutputStream*>(out.Stream().get());
  const int outFd = fdOut != nullptr ? fdOut->fd() : -1;
  const base::Error err =
      internal::ServeChecked(server, routes, options, [&] { return outputGone(*held, outFd); });
  const base::Error flushErr = held->Flush();
  return err ? err : flushErr;
}

}  // namespace serve
