#pragma once

#include <functional>
#include <memory>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/serve.h"

namespace serve::internal {

// The loop's own error answers: the plugin's rendering
// (ServeOptions::RenderError) when it gives one, else the error form
// (Response::SetError). Never null; the status is always `status`.
class ErrorAnswers {
 public:
  explicit ErrorAnswers(const ServeOptions& options) : render_(options.RenderError) {}

  std::shared_ptr<protocol::Response> Answer(protocol::ResponseStatus status,
                                             const base::Error& cause,
                                             const protocol::Request& req) const;
  // The answer to a handler that returned `cause` with `res` (may be null):
  // without a rendering, the error form of `res` itself, whose body it keeps
  // in base64.
  std::shared_ptr<protocol::Response> AnswerHandlerError(
      protocol::ResponseStatus status, const base::Error& cause, const protocol::Request& req,
      std::shared_ptr<protocol::Response> res) const;

 private:
  std::shared_ptr<protocol::Response> rendered(protocol::ResponseStatus status,
                                               const base::Error& cause,
                                               const protocol::Request& req) const;

  const std::function<std::shared_ptr<protocol::Response>(const ErrorAnswer&)>& render_;
};

// The status the loop answers a handler's error with: 504, 503 or 499 for
// the kinds of serve::StopError, 500 for any other.
protocol::ResponseStatus statusForHandlerError(const base::Error& err);

}  // namespace serve::internal
