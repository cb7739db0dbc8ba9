#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// What a route handler returns: a response, or an error the loop answers
// with 500. The helpers below make one with a response and no error, for a
// handler to return as it is or after adding to `.value`:
//   auto res = serve::TextResponse(protocol::Ok, "hi");
//   res.value->Headers.SetKeyValue("Cache-Control", "no-store");
//   return res;
// Once the loop has written an answer and holds the last reference to it,
// the next helper call on that thread may fill the same record again: a
// handler that wants to look at its answer later keeps the shared_ptr, not
// a reference into it.
using HandlerResult = base::Result<std::shared_ptr<protocol::Response>>;

// A response with `status`, `body` and that "Content-Type".
HandlerResult TextResponse(protocol::ResponseStatus status, std::string body,
                           std::string_view contentType = "text/plain; charset=utf-8");

// A response with `status` and no body, for 204 and the like.
HandlerResult EmptyResponse(protocol::ResponseStatus status);

// A streamed response (protocol::StreamedBody) with `status` and that
// "Content-Type": `produce` writes the body after the head went out, each
// write reaching the client at once; `length`, when known, is sent as
// "Content-Length" (else the body goes in chunks).
HandlerResult StreamResponse(protocol::ResponseStatus status, std::string_view contentType,
                             protocol::ProduceBody produce,
                             std::optional<std::uint64_t> length = std::nullopt);

// A streamed response whose body is read from `body` as it is sent, one
// part at a time (a pipe, a file), as StreamResponse frames it.
HandlerResult PipeResponse(protocol::ResponseStatus status, std::string_view contentType,
                           std::shared_ptr<base::InputStream> body,
                           std::optional<std::uint64_t> length = std::nullopt);

// A response in the uniform error form (Response::SetError): `status`, the
// header "Ostrevan-Plugin-Error-Code" with the cause's message, a text/plain
// body with its detailed text. An absent cause sets only the error header.
HandlerResult ErrorResponse(protocol::ResponseStatus status, const base::Error& cause);

// The status that answers an error by its kind, for the errors of the
// request helpers (body.h, path_vars.h, query.h, json_body.h):
// kMalformed 400, kInvalid 422, kBodyTooLarge 413, kHeaderTooLarge 431, and
// for a handler stopped early (lifecycle.h) kDeadline 504, kShutdown 503,
// kInterrupted 499; any other kind (a failure of the plugin, not of the
// request) 500.
protocol::ResponseStatus StatusFor(const base::Error& err);

// ErrorResponse(StatusFor(cause), cause): a helper's error as it is meant to
// be answered.
HandlerResult ErrorResponse(const base::Error& cause);

}  // namespace serve
