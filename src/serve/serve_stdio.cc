#include "vesh/serve/serve_stdio.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "vesh/protocol/http/server_http.h"
#include "vesh/serve/internal/held_responses.h"
#include "vesh/serve/internal/sigterm_stop.h"
#include "vesh/serve/stop_aware_input.h"

namespace serve {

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
  const base::Error err = Serve(server, routes, options);
  const base::Error flushErr = held->Flush();
  return err ? err : flushErr;
}

}  // namespace serve
