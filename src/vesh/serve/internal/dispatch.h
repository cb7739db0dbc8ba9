#pragma once

#include <memory>
#include <string_view>

#include "vesh/protocol/protocol.h"
#include "vesh/serve/internal/route_table.h"

namespace serve::internal {

// Runs the route that takes `req` (setting req.Route and req.PathParams, and
// the method "GET" for a HEAD that a GET route answers) and returns its
// response, never null. Answers by itself when no route takes the request:
// 404 for an unknown path, 204 with "Allow" for OPTIONS, 405 with "Allow" for
// another method. A handler error, a missing or malformed response and a
// throw all give 500 in the error form (a throw through answerThrown).
std::shared_ptr<protocol::Response> dispatch(const RouteTable& table, protocol::Request& req);

// The 500 for the exception in flight out of plugin code (`where`: "handler",
// "response body"), logged as an ERROR entry with the request's transaction
// identifier. Call only inside a catch block.
std::shared_ptr<protocol::Response> answerThrown(const protocol::Request& req,
                                                 std::string_view where);

}  // namespace serve::internal
