#pragma once

#include <functional>
#include <span>

#include "vesh/base/error.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/serve.h"

namespace serve::internal {

// Serve, asking `beforeHandler` (when set) right before each request's route
// runs. An error from it ends the loop with that error and the request
// unanswered: a handler with side effects must not run when its answer
// cannot be delivered.
base::Error serveChecked(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                         const ServeOptions& options,
                         const std::function<base::Error()>& beforeHandler);

}  // namespace serve::internal
