#pragma once

#include <functional>
#include <span>

#include "vesh/base/error.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/serve.h"
#include "vesh/serve/stdout_guard.h"

namespace serve::internal {

class Watcher;

// How serving ended: what Serve returns, and whether the loop ended the
// stream because a request could not be framed (answered with "Connection:
// close"), for RunPlugin's exit status.
struct Outcome {
  base::Error err;
  bool unframed = false;
};

// What ServeStdio adds to the loop.
struct LoopHooks {
  // Asked right before each request's route runs. An error from it ends the
  // loop with that error and the request unanswered: a handler with side
  // effects must not run when its answer cannot be delivered.
  std::function<base::Error()> beforeHandler;
  // The loop's watcher (watcher.h), for a caller that keeps it alive past
  // the loop (the shutdown grace covers its last write); null: the loop
  // makes its own.
  Watcher* watcher = nullptr;
  // With workers: sends what the output holds, after a worker wrote answers
  // (the loop's thread may be waiting for input meanwhile); null: nothing to
  // send.
  std::function<base::Error()> flush;
};

// Serve, with `hooks`.
Outcome serveChecked(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                     const ServeOptions& options, const LoopHooks& hooks);

// ServeStdio, telling how it ended.
Outcome serveStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                   const ServeOptions& options);

}  // namespace serve::internal
