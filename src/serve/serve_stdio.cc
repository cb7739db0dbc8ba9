#include "vesh/serve/serve_stdio.h"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/serve/internal/held_responses.h"
#include "vesh/serve/stop_aware_input.h"

namespace serve {
namespace {

constexpr std::size_t kInputBufferSize = 64 * 1024;

}  // namespace

base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options) {
  if (!out.Stream()) return base::Error("http: standard output is not protected");
  auto held = std::make_shared<internal::HeldResponses>(out.Stream());
  auto fdIn = std::make_shared<StopAwareFdInput>(STDIN_FILENO, [held] { (void)held->Flush(); });
  // Larger than the server's own buffer, which it then keeps: one read takes
  // many pipelined requests (a pipe holds 64 KiB), and bodies larger than it
  // are read straight into their destination.
  auto in = std::make_shared<http::BufferedReader>(std::move(fdIn), kInputBufferSize);
  http::serverHTTP server(in, held);
  const base::Error err = Serve(server, routes, options);
  const base::Error flushErr = held->Flush();
  return err ? err : flushErr;
}

}  // namespace serve
