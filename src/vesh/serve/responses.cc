/*
 * Builds the answers that route handlers return, each a filled response beside an empty error.
 * Text, empty and error answers take their record from the response pool, while the two streamed
 * forms allocate a new one. For a bare error, StatusFor picks the status from its kind and the
 * two-argument ErrorResponse does the rest.
 */
#include "vesh/serve/responses.h"

#include <memory>
#include <utility>

#include "vesh/base/stream.h"
#include "vesh/serve/internal/response_pool.h"

namespace serve {

HandlerResult TextResponse(protocol::ResponseStatus status, std::string body,
                           std::string_view contentType) {
  auto res = internal::TakeTextResponse(std::move(body), contentType);
  res->Status = status;
  return {std::move(res), {}};
}

HandlerResult EmptyResponse(protocol::ResponseStatus status) {
  auto res = internal::TakeResponse();
  res->Status = status;
  return {std::move(res), {}};
}

HandlerResult StreamResponse(protocol::ResponseStatus status, std::string_view contentType,
                             protocol::ProduceBody produce, std::optional<std::uint64_t> length) {
  auto res = std::make_shared<protocol::Response>();
  res->Status = status;
  // The record is new, so this append leaves exactly one Content-Type value.
  res->Headers["Content-Type"].emplace_back(contentType);
  res->Stream = protocol::StreamedBody{length, std::move(produce)};
  return {std::move(res), {}};
}

HandlerResult PipeResponse(protocol::ResponseStatus status, std::string_view contentType,
                           std::shared_ptr<base::InputStream> body,
                           std::optional<std::uint64_t> length) {
  auto res = std::make_shared<protocol::Response>();
  res->Status = status;
  res->Headers["Content-Type"].emplace_back(contentType);
  res->Body = std::move(body);
  // Here the bytes come from Body, so the producer stays null and StreamedBody carries just the
  // optional length.
  res->Stream = protocol::StreamedBody{length, nullptr};
  return {std::move(res), {}};
}

HandlerResult ErrorResponse(protocol::ResponseStatus status, const base::Error& cause) {
  auto res = internal::TakeResponse();
  res->SetError(status, cause);
  // The error slot stays empty even though the answer reports a failure: an error returned there
  // would be answered with 500 instead of `status`.
  return {std::move(res), {}};
}

protocol::ResponseStatus StatusFor(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kMalformed: return protocol::StatusCodeBadRequest;
    case base::ErrorKind::kInvalid: return protocol::StatusUnprocessableEntity;
    case base::ErrorKind::kBodyTooLarge: return protocol::StatusRequestEntityTooLarge;
    case base::ErrorKind::kHeaderTooLarge: return protocol::StatusRequestHeaderFieldsTooLarge;
    case base::ErrorKind::kDeadline: return protocol::StatusGatewayTimeout;
    case base::ErrorKind::kShutdown: return protocol::StatusServiceUnavailable;
    case base::ErrorKind::kInterrupted: return protocol::StatusClientClosedRequest;
    default: return protocol::StatusCodeInternalError;
  }
}

HandlerResult ErrorResponse(const base::Error& cause) {
  // For example, QueryInt on "limit=x" fails with kMalformed, which StatusFor maps to 400.
  return ErrorResponse(StatusFor(cause), cause);
}

}  // namespace serve
