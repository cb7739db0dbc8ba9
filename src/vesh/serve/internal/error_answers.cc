/*
 * Builds the responses that report a failed request. Both public methods first try the plugin's
 * own rendering through rendered(), where null means that there is none to use, and then fall back
 * to errorForm(), which always yields a response. The callback is held by reference to the options
 * given at construction, so those must outlive the ErrorAnswers object.
 */
#include "vesh/serve/internal/error_answers.h"

#include <string>
#include <utility>

#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/internal/exception_text.h"

namespace serve::internal {
namespace {

constexpr std::string_view kRenderExceptionCode = "Render-Exception";

std::shared_ptr<protocol::Response> errorForm(protocol::ResponseStatus status,
                                              const base::Error& cause,
                                              std::shared_ptr<protocol::Response> res = nullptr) {
  // A response passed in is changed in place, so anyone else sharing it sees the error form too.
  if (!res) res = std::make_shared<protocol::Response>();
  res->SetError(status, cause);
  return res;
}

}  // namespace

protocol::ResponseStatus statusForHandlerError(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kDeadline: return protocol::StatusGatewayTimeout;
    case base::ErrorKind::kShutdown: return protocol::StatusServiceUnavailable;
    case base::ErrorKind::kInterrupted: return protocol::StatusClientClosedRequest;
    default: return protocol::StatusCodeInternalError;
  }
}

std::shared_ptr<protocol::Response> ErrorAnswers::rendered(protocol::ResponseStatus status,
                                                           const base::Error& cause,
                                                           const protocol::Request& req) const {
  // Calling an empty std::function would throw, and the catch below would then log a fault for a
  // plugin that set no callback.
  if (!render_) return nullptr;
  std::shared_ptr<protocol::Response> res;
  try {
    res = render_(ErrorAnswer{status, cause, req});
  } catch (...) {
    // Plugin code: a throw here is its fault, and the error form still
    // answers the request.
    logger::Get().Error(req.TransactionID, kRenderExceptionCode, "%s %s: RenderError threw %s",
                        {req.Method, req.Path, currentExceptionText()});
    return nullptr;
  }
  // The loop's status wins over the callback's: a rendering that says 200 for a 504 still goes out
  // as 504.
  if (res) res->Status = status;
  return res;
}

std::shared_ptr<protocol::Response> ErrorAnswers::Answer(protocol::ResponseStatus status,
                                                         const base::Error& cause,
                                                         const protocol::Request& req) const {
  if (auto res = rendered(status, cause, req)) return res;
  return errorForm(status, cause);
}

std::shared_ptr<protocol::Response> ErrorAnswers::AnswerHandlerError(
    protocol::ResponseStatus status, const base::Error& cause, const protocol::Request& req,
    std::shared_ptr<protocol::Response> res) const {
  if (auto own = rendered(status, cause, req)) return own;
  // The handler's response is used only here; when a rendering answers, it is dropped along with
  // its headers and body.
  return errorForm(status, cause, std::move(res));
}

}  // namespace serve::internal
