/*
 * Runs a request loop over one stream: each request is read whole, answered by its route's handler
 * or a built-in, and framed before the next read begins. An error returned by a handler becomes a
 * 500 response and the loop goes on, while a request that cannot be read or a response that cannot
 * be sent ends it. Responses leave through send, which sets the transaction identifier and then
 * has frame replace the body with an in-memory copy of known length.
 */
#include "vesh/serve/serve.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/internal/sigterm_stop.h"
#include "vesh/serve/request_id.h"

namespace serve {
namespace {

constexpr protocol::ResponseStatus kStatusRequestEntityTooLarge = 413;
constexpr protocol::ResponseStatus kStatusHeaderFieldsTooLarge = 431;

std::string_view pathWithoutQuery(std::string_view target) {
  // Without a '?' find returns npos and the whole target is kept; "/health?x=1" gives "/health".
  // The view points into the caller's string.
  return target.substr(0, target.find('?'));
}

std::shared_ptr<protocol::Response> errorResponse(protocol::ResponseStatus code,
                                                  const base::Error& cause) {
  auto res = std::make_shared<protocol::Response>();
  res->SetError(code, cause);
  return res;
}

std::shared_ptr<protocol::Response> jsonResponse(std::string body) {
  auto res = std::make_shared<protocol::Response>();
  res->Status = protocol::Ok;
  res->Headers.SetKeyValue("Content-Type", "application/json");
  res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  return res;
}

// The status a request that could not be read is answered with.
protocol::ResponseStatus statusForReadError(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kHeaderTooLarge: return kStatusHeaderFieldsTooLarge;
    case base::ErrorKind::kBodyTooLarge: return kStatusRequestEntityTooLarge;
    default: return protocol::StatusCodeBadRequest;
  }
}

// Reads the body now, so that the next request starts where this one ends
// whatever the handler does with it.
base::Error bufferBody(protocol::Request& req) {
  if (!req.Body) {
    req.Body = std::make_shared<base::StringInputStream>("");
    return {};
  }
  auto [body, err] = base::ReadAll(*req.Body);
  if (err) return err;
  req.Body = std::make_shared<base::StringInputStream>(std::move(body));
  return {};
}

std::shared_ptr<protocol::Response> answerBuiltin(const protocol::Request& req,
                                                  const ServeOptions& options) {
  const std::string_view path = pathWithoutQuery(req.Path);
  if (path == "/version" && options.versionReport) return jsonResponse(options.versionReport());
  if (path == "/health" && options.healthRoute) return jsonResponse(R"({"status":"ok"})");
  return errorResponse(protocol::PathNotFound, base::Error("http: no route for path " + req.Path));
}

std::shared_ptr<protocol::Response> callHandler(protocol::Request& req) {
  if (!req.Route->Handle) {
    return errorResponse(protocol::StatusCodeInternalError,
                         base::Error("http: route " + req.Route->Path + " has no handler"));
  }
  auto [res, err] = req.Route->Handle(req);
  if (err) {
    // A response returned along with the error is reused, so SetError works on what the handler
    // already filled in.
    if (!res) res = std::make_shared<protocol::Response>();
    res->SetError(protocol::StatusCodeInternalError, err);
    return res;
  }
  if (!res) {
    return errorResponse(protocol::StatusCodeInternalError,
                         base::Error("http: handler returned no response"));
  }
  if (res->Status >= 100 && res->Status < 200) {
    return errorResponse(
        protocol::StatusCodeInternalError,
        base::Error("http: handler answered with interim status " + std::to_string(res->Status)));
  }
  // 0 goes out as 200; other codes outside three digits break the status line.
  if (res->Status < 0 || (res->Status > 0 && res->Status < 100) || res->Status > 999) {
    // Reached by -1, 42 and 1000, for example; 0 and 999 pass.
    return errorResponse(
        protocol::StatusCodeInternalError,
        base::Error("http: handler answered with invalid status " + std::to_string(res->Status)));
  }
  return res;
}

// Gives the response an in-memory body and a "Content-Length" that frames
// it, so the peer knows where the next response starts.
void frame(protocol::Response& res) {
  std::string body;
  if (res.Body) {
    auto [bytes, err] = base::ReadAll(*res.Body);
    if (err) {
      res.Body.reset();  // the error form would carry the failing body's part
      res.SetError(protocol::StatusCodeInternalError, err);
      // SetError must have supplied a body, because the pointer was reset just above and is
      // dereferenced here.
      bytes = base::ReadAll(*res.Body).value;
    }
    body = std::move(bytes);
  }
  // Runs after the error branch, so a length header set there goes too and the one added below
  // stands alone.
  std::erase_if(res.Headers, [](const auto& entry) {
    return base::EqualsIgnoreCase(entry.first, "Content-Length") ||
           base::EqualsIgnoreCase(entry.first, "Transfer-Encoding");
  });
  // Clients read no body after these, whatever the headers say.
  if (res.Status == protocol::StatusNoContent || res.Status == 304) body.clear();
  // Measured after the 204/304 clearing, so those send "0"; the /health text gives "15".
  res.Headers.SetKeyValue("Content-Length", std::to_string(body.size()));
  res.Body = std::make_shared<base::StringInputStream>(std::move(body));
}

base::Error send(http::serverHTTP& server, protocol::Response& res, std::string transactionID) {
  res.TransactionID = std::move(transactionID);
  frame(res);
  return server.SendResponse(res);
}

// Answers a request that could not be read and ends the loop with its error.
base::Error answerUnreadable(http::serverHTTP& server, const base::Error& err,
                             std::string transactionID) {
  auto res = errorResponse(statusForReadError(err), err);
  // A failed send takes precedence over the read error.
  if (base::Error sendErr = send(server, *res, std::move(transactionID))) return sendErr;
  return err;
}

}  // namespace

base::Error Serve(http::serverHTTP& server, const ServeOptions& options) {
  server.SetLimits(options.maxHeaderBytes, options.maxBodyBytes);
  std::optional<internal::SigtermStop> stop;
  if (options.stopOnSigterm) stop.emplace();
  // The flag is shared by the whole process and ServeStdio can hold a SigtermStop of its own, so
  // it counts here only when this call installed one.
  const auto stopRequested = [&] { return stop && internal::stopRequested(); };

  while (!stopRequested()) {
    auto [req, err] = server.ReceiveRequest();
    // A stop can cut a request off halfway, which may surface as some error other than end of
    // input. Testing the flag before the next line keeps such a request from being answered with
    // 400.
    if (err.IsEndOfInput() || (err && stopRequested())) return {};
    if (err) return answerUnreadable(server, err, NewRequestID());

    req->TransactionID = req->Headers.GetKeyValue("X-Request-Id");
    if (req->TransactionID.empty()) req->TransactionID = NewRequestID();
    if (base::Error bodyErr = bufferBody(*req)) {
      // Same as above for a body cut short by a stop.
      if (stopRequested()) return {};
      return answerUnreadable(server, bodyErr, req->TransactionID);
    }

    // Both functions return a non-null response on every path, which the dereference below relies
    // on.
    auto res = req->Route ? callHandler(*req) : answerBuiltin(*req, options);
    if (base::Error sendErr = send(server, *res, req->TransactionID)) return sendErr;
  }
  return {};
}

}  // namespace serve
