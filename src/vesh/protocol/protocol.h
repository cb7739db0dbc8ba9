#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace protocol {

// A header name. Keys are compared byte for byte: "content-type" and
// "Content-Type" are different keys. Nothing here rewrites a key.
using HeaderKey = std::string;

// Header values by key, first value first. Iteration runs in ascending byte
// order of the keys.
class Headers : public std::map<HeaderKey, std::vector<std::string>> {
 public:
  // Replaces whatever is stored under `key` by a list holding `value` alone.
  void SetKeyValue(const HeaderKey& key, std::string value);
  // Replaces whatever is stored under `key` by `values`.
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);
  // The first value under `key`; empty when the key is missing or its list is.
  std::string GetKeyValue(const HeaderKey& key) const;
  // The list under `key`; empty when the key is missing.
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const;
};

// Request parameters by name.
using Parameters = std::map<std::string, std::vector<std::string>>;

// An HTTP status code; any integer is a valid one.
using ResponseStatus = std::int64_t;
inline constexpr ResponseStatus Ok = 200;
inline constexpr ResponseStatus StatusCreated = 201;
inline constexpr ResponseStatus StatusNoContent = 204;
inline constexpr ResponseStatus StatusCodeBadRequest = 400;
inline constexpr ResponseStatus StatusUnauthorized = 401;
inline constexpr ResponseStatus PathNotFound = 404;
inline constexpr ResponseStatus StatusCodeInternalError = 500;
// The other codes the library and its examples answer with, each named
// "Status" and its reason phrase.
inline constexpr ResponseStatus StatusNotModified = 304;
inline constexpr ResponseStatus StatusMethodNotAllowed = 405;
inline constexpr ResponseStatus StatusRequestEntityTooLarge = 413;
inline constexpr ResponseStatus StatusExpectationFailed = 417;
inline constexpr ResponseStatus StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr ResponseStatus StatusInsufficientStorage = 507;
// A request stopped before its answer: the caller's deadline passed (504),
// the plugin is shutting down (503), the request was cancelled (499, a code
// without a standard reason phrase: its status line ends after the number).
inline constexpr ResponseStatus StatusClientClosedRequest = 499;
inline constexpr ResponseStatus StatusServiceUnavailable = 503;
inline constexpr ResponseStatus StatusGatewayTimeout = 504;

struct Request;
struct Response;

// A route handler: takes the request, returns the response or an error.
using HandleRoute = std::function<base::Result<std::shared_ptr<Response>>(Request&)>;

// What a route asks of the serving loop beyond its template and handler.
struct RouteOptions {
  // The largest request body the route takes; 0: the loop's own limit.
  std::size_t MaxBodyBytes = 0;
};

// A path template (syntax: see http/router.h) and its handler.
struct Route {
  std::string Path;
  HandleRoute Handle;
  RouteOptions Options{};
};

struct Request {
  std::string Path;  // the request target, query included
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;  // may be absent
  Parameters Params;
  // The registered route whose template matched; refers to the caller's
  // record, which must outlive the request. Absent when nothing matched.
  const protocol::Route* Route = nullptr;
  // The matched template's variables by name; absent when nothing matched.
  std::optional<std::map<std::string, std::string>> PathParams;
  std::string TransactionID;
  // The request line's method ("GET") and version ("HTTP/1.1") as sent; empty
  // for a request that was not read from the wire.
  std::string Method;
  std::string Version;
  // When the caller stops waiting for the answer (steady clock); absent:
  // no deadline.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Requested when the handler's work is no longer wanted: the deadline
  // passed, the plugin is stopping, or the answer cannot be delivered. A
  // request not served by a loop gets one that is never requested.
  std::stop_token Stop;
};

struct Response {
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;  // may be absent
  ResponseStatus Status = 0;
  std::string TransactionID;  // sent as "X-Request-Id"

  // Turns the response into the uniform error form: Status = code; with a
  // root cause, "Ostrevan-Plugin-Error-Code" = its message, "Content-Type" =
  // "text/plain" and a body of its "%+v" text, followed, when there was a
  // body, by "\nContent (Base64 Encoded):\n" and that body in base64. Without
  // a root cause only the error-code header is set, to its own name. A read
  // error on the old body ends the copy silently.
  void SetError(ResponseStatus code, const base::Error& rootCause);
};

// A new request with empty headers and parameters and nothing else set.
std::shared_ptr<Request> NewRequest();

}  // namespace protocol
