#include "vesh/serve/internal/dispatch.h"

#include <string>
#include <utility>

#include "vesh/protocol/http/request_reader.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/internal/exception_text.h"
#include "vesh/serve/responses.h"

namespace serve::internal {
namespace {

constexpr std::string_view kHandlerExceptionCode = "Handler-Exception";

using Response = std::shared_ptr<protocol::Response>;

Response errorResponse(protocol::ResponseStatus code, const base::Error& cause) {
  return ErrorResponse(code, cause).value;
}

Response checkHandlerResult(base::Result<Response> result) {
  auto& [res, err] = result;
  if (err) {
    if (!res) res = std::make_shared<protocol::Response>();
    res->SetError(protocol::StatusCodeInternalError, err);
    return res;
  }
  if (!res) {
    return errorResponse(protocol::StatusCodeInternalError,
                         base::Error("serve: handler returned no response"));
  }
  if (res->Status >= 100 && res->Status < 200) {
    return errorResponse(
        protocol::StatusCodeInternalError,
        base::Error("serve: handler answered with interim status " + std::to_string(res->Status)));
  }
  // 0 goes out as 200; other codes outside three digits break the status line.
  if (res->Status < 0 || (res->Status > 0 && res->Status < 100) || res->Status > 999) {
    return errorResponse(
        protocol::StatusCodeInternalError,
        base::Error("serve: handler answered with invalid status " + std::to_string(res->Status)));
  }
  return res;
}

Response callHandler(protocol::Request& req) {
  if (!req.Route->Handle) {
    return errorResponse(protocol::StatusCodeInternalError,
                         base::Error("serve: route " + req.Route->Path + " has no handler"));
  }
  try {
    return checkHandlerResult(req.Route->Handle(req));
  } catch (...) {
    return answerThrown(req, "handler");
  }
}

}  // namespace

// The house rule is that our code throws nothing; plugin code is another
// matter. A throw from a handler (or from the body stream it returns) is the
// plugin's fault: it is logged and answered 500 here, so that one bad
// request never takes the plugin process and its state down with it.
Response answerThrown(const protocol::Request& req, std::string_view where) {
  const std::string what = currentExceptionText();
  logger::Get().Error(req.TransactionID, kHandlerExceptionCode, "%s %s: %s threw %s",
                      {req.Method, req.Path, where, what});
  return errorResponse(protocol::StatusCodeInternalError,
                       base::Error("serve: " + std::string(where) + " threw " + what));
}

Response dispatch(const RouteTable& table, protocol::Request& req) {
  RouteTable::Choice choice = table.Find(req.Method, http::RoutePath(req.Path));
  if (choice.route != nullptr) {
    req.Route = choice.route;
    req.PathParams = std::move(choice.params);
    if (choice.asGet) req.Method = "GET";
    return callHandler(req);
  }
  if (!choice.pathKnown) {
    return errorResponse(protocol::PathNotFound,
                         base::Error("serve: no route for path " + req.Path));
  }
  Response res;
  if (req.Method == "OPTIONS") {
    res = std::make_shared<protocol::Response>();
    res->Status = protocol::StatusNoContent;
  } else {
    res = errorResponse(
        protocol::StatusMethodNotAllowed,
        base::Error("serve: method " + req.Method + " not allowed for path " + req.Path));
  }
  res->Headers.SetKeyValue("Allow", choice.allow);
  return res;
}

}  // namespace serve::internal
