#pragma once

#include <memory>
#include <string_view>

#include "vesh/protocol/protocol.h"
#include "vesh/serve/internal/error_answers.h"
#include "vesh/serve/internal/route_table.h"

namespace serve::internal {

// Runs the route that `choice` (RouteTable::Find for `req`) names, setting
// req.Route and req.PathParams, and the method "GET" for a HEAD that a GET
// route answers, and returns its response, never null. Answers by itself
// when no route takes the request: 404 for an unknown path, 204 with
// "Allow" for OPTIONS, 405 with "Allow" for another method. A handler error
// gives 504, 503 or 499 for the kinds of serve::StopError, else 500; a
// missing or malformed response and a throw (through answerThrown) give
// 500. Error answers come from `errors`.
std::shared_ptr<protocol::Response> dispatch(RouteTable::Choice&& choice, protocol::Request& req,
                                             const ErrorAnswers& errors);

// Logs the exception in flight out of plugin code (`where`: "handler",
// "response body") as an ERROR entry with the request's transaction
// identifier, and returns the error that names it ("serve: handler threw
// std::runtime_error: boom"). Call only inside a catch block.
base::Error logThrown(const protocol::Request& req, std::string_view where);

// The 500 for the exception in flight out of plugin code (`where`: "handler",
// "response body"), logged as an ERROR entry with the request's transaction
// identifier. Call only inside a catch block.
std::shared_ptr<protocol::Response> answerThrown(const protocol::Request& req,
                                                 std::string_view where,
                                                 const ErrorAnswers& errors);

}  // namespace serve::internal
