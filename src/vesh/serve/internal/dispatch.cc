#include "vesh/serve/internal/dispatch.h"

#include <string>
#include <utility>

#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/internal/exception_text.h"

namespace serve::internal {
namespace {

constexpr std::string_view kHandlerExceptionCode = "Handler-Exception";

using Response = std::shared_ptr<protocol::Response>;

Response checkHandlerResult(base::Result<Response> result, const protocol::Request& req,
                            const ErrorAnswers& errors) {
  auto& [res, err] = result;
  if (err) return errors.AnswerHandlerError(statusForHandlerError(err), err, req, std::move(res));
  if (!res) {
    return errors.Answer(protocol::StatusCodeInternalError,
                         base::Error("serve: handler returned no response"), req);
  }
  if (res->Status >= 100 && res->Status < 200) {
    return errors.Answer(
        protocol::StatusCodeInternalError,
        base::Error("serve: handler answered with interim status " + std::to_string(res->Status)),
        req);
  }
  // 0 goes out as 200; other codes outside three digits break the status line.
  if (res->Status < 0 || (res->Status > 0 && res->Status < 100) || res->Status > 999) {
    return errors.Answer(
        protocol::StatusCodeInternalError,
        base::Error("serve: handler answered with invalid status " + std::to_string(res->Status)),
        req);
  }
  return res;
}

Response callHandler(protocol::Request& req, const ErrorAnswers& errors) {
  if (!req.Route->Handle) {
    return errors.Answer(protocol::StatusCodeInternalError,
                         base::Error("serve: route " + req.Route->Path + " has no handler"), req);
  }
  try {
    return checkHandlerResult(req.Route->Handle(req), req, errors);
  } catch (...) {
    return answerThrown(req, "handler", errors);
  }
}

}  // namespace

// The house rule is that our code throws nothing; plugin code is another
// matter. A throw from a handler (or from the body stream it returns) is the
// plugin's fault: it is logged and answered 500 here, so that one bad
// request never takes the plugin process and its state down with it.
base::Error logThrown(const protocol::Request& req, std::string_view where) {
  const std::string what = currentExceptionText();
  logger::Get().Error(req.TransactionID, kHandlerExceptionCode, "%s %s: %s threw %s",
                      {req.Method, req.Path, where, what});
  return base::Error("serve: " + std::string(where) + " threw " + what);
}

Response answerThrown(const protocol::Request& req, std::string_view where,
                      const ErrorAnswers& errors) {
  return errors.Answer(protocol::StatusCodeInternalError, logThrown(req, where), req);
}

Response dispatch(RouteTable::Choice&& choice, protocol::Request& req, const ErrorAnswers& errors) {
  if (choice.route != nullptr) {
    req.Route = choice.route;
    req.PathParams = std::move(choice.params);
    if (choice.asGet) req.Method = "GET";
    return callHandler(req, errors);
  }
  if (!choice.pathKnown) {
    return errors.Answer(protocol::PathNotFound,
                         base::Error("serve: no route for path " + req.Path), req);
  }
  Response res;
  if (req.Method == "OPTIONS") {
    res = std::make_shared<protocol::Response>();
    res->Status = protocol::StatusNoContent;
  } else {
    res = errors.Answer(
        protocol::StatusMethodNotAllowed,
        base::Error("serve: method " + req.Method + " not allowed for path " + req.Path), req);
  }
  res->Headers.SetKeyValue("Allow", choice.allow);
  return res;
}

}  // namespace serve::internal
