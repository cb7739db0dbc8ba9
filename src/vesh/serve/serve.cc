#include "vesh/serve/serve.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/request_reader.h"
#include "vesh/protocol/http/response.h"
#include "vesh/serve/internal/dispatch.h"
#include "vesh/serve/internal/exception_text.h"
#include "vesh/serve/internal/route_table.h"
#include "vesh/serve/internal/serve_checked.h"
#include "vesh/serve/internal/sigterm_stop.h"
#include "vesh/serve/request_id.h"
#include "vesh/serve/responses.h"

namespace serve {
namespace {

using Response = std::shared_ptr<protocol::Response>;

// What an answer sends: the answer to a HEAD request goes without its body.
enum class Reply { kWhole, kHeadOnly };

Response errorResponse(protocol::ResponseStatus code, const base::Error& cause) {
  return ErrorResponse(code, cause).value;
}

// The status a request that could not be read is answered with.
protocol::ResponseStatus statusForReadError(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kHeaderTooLarge: return protocol::StatusRequestHeaderFieldsTooLarge;
    case base::ErrorKind::kBodyTooLarge: return protocol::StatusRequestEntityTooLarge;
    default: return protocol::StatusCodeBadRequest;
  }
}

// Makes the response's body one in memory, so that the writer frames it by
// its length ("Content-Length") and the peer knows where the next response
// starts. A body that fails or throws turns the response into a 500.
void frame(Response& res, const protocol::Request& req) {
  // Clients read no body after these, whatever the headers say.
  if (res->Status == protocol::StatusNoContent || res->Status == protocol::StatusNotModified) {
    res->Body.reset();
    return;
  }
  if (!res->Body || res->Body->InMemory()) return;
  base::Result<std::string> read;
  try {
    read = base::ReadAll(*res->Body);
  } catch (...) {
    res = internal::answerThrown(req, "response body");
    return;
  }
  if (read.err) {
    res->Body.reset();  // the error form would carry the failing body's part
    res->SetError(protocol::StatusCodeInternalError, read.err);
    return;
  }
  res->Body = std::make_shared<base::StringInputStream>(std::move(read.value));
}

bool connectionHas(const protocol::Headers& headers, std::string_view token) {
  for (const auto& [key, values] : headers) {
    if (!base::EqualsIgnoreCase(key, "Connection")) continue;
    for (const std::string& v : values) {
      if (http::HasToken(v, token)) return true;
    }
  }
  return false;
}

// Whether the peer or the handler asked to close after this exchange.
bool asksToClose(const protocol::Request& req, const protocol::Response& res) {
  if (connectionHas(req.Headers, "close") || connectionHas(res.Headers, "close")) return true;
  return req.Version == "HTTP/1.0" && !connectionHas(req.Headers, "keep-alive");
}

// Announces that nothing follows this response, in the one spelling.
void markClose(protocol::Response& res) {
  erase_if(res.Headers,
           [](const auto& entry) { return base::EqualsIgnoreCase(entry.first, "Connection"); });
  res.Headers.SetKeyValue("Connection", "close");
}

base::Error send(http::serverHTTP& server, protocol::Response& res, std::string transactionID,
                 Reply reply) {
  res.TransactionID = std::move(transactionID);
  return server.SendResponse(
      res, {.body = reply == Reply::kWhole, .anyCaseKeys = true, .lengthFromBody = true});
}

// Answers a request the loop cannot go on after and returns `err`, the
// reason, unless the answer cannot be written.
base::Error answerAndEnd(http::serverHTTP& server, Response res, const base::Error& err,
                         std::string transactionID, Reply reply) {
  frame(res, protocol::Request{});
  markClose(*res);
  if (base::Error sendErr = send(server, *res, std::move(transactionID), reply)) return sendErr;
  return err;
}

base::Error answerUnreadable(http::serverHTTP& server, const base::Error& err,
                             std::string transactionID, Reply reply) {
  return answerAndEnd(server, errorResponse(statusForReadError(err), err), err,
                      std::move(transactionID), reply);
}

// Reads the body now, so that the next request starts where this one ends
// whatever the handler does with it.
base::Error bufferBody(protocol::Request& req) {
  if (!req.Body) {
    req.Body = std::make_shared<base::StringInputStream>("");
    return {};
  }
  // Read once into one block, handed on without another copy.
  auto [body, err] = http::ReadBody(*req.Body);
  if (err) return err;
  req.Body = std::make_shared<base::StringInputStream>(std::move(body));
  return {};
}

bool bodyFollows(const protocol::Request& req) {
  if (req.Headers.contains("Transfer-Encoding")) return true;
  const std::string length = req.Headers.GetKeyValue("Content-Length");
  return !length.empty() && length != "0";
}

bool isContinue(const std::vector<std::string>& expect) {
  return expect.size() == 1 && base::EqualsIgnoreCase(expect[0], "100-continue");
}

// One pass of the loop per request; `end` stops the loop with `err`.
struct Step {
  bool end = false;
  base::Error err;
};

class Loop {
 public:
  Loop(http::serverHTTP& server, const internal::RouteTable& table, bool watchStop,
       const std::function<base::Error()>& beforeHandler)
      : server_(server), table_(table), watchStop_(watchStop), beforeHandler_(beforeHandler) {}

  base::Error run() {
    while (!stopRequested()) {
      auto [req, err] = server_.ReceiveRequest();
      if (err.IsEndOfInput() || (err && stopRequested())) return {};
      if (err) return answerUnreadable(server_, err, NewRequestID(), Reply::kWhole);
      const Step step = serveOne(*req);
      if (step.end) return step.err;
    }
    return {};
  }

 private:
  bool stopRequested() const { return watchStop_ && internal::stopRequested(); }

  Step serveOne(protocol::Request& req) {
    req.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
    if (req.TransactionID.empty()) req.TransactionID = NewRequestID();
    const Reply reply = req.Method == "HEAD" ? Reply::kHeadOnly : Reply::kWhole;
    // HTTP/1.0 peers predate "Expect"; theirs is ignored (RFC 7231 5.1.1).
    const auto expect = req.Headers.find("Expect");
    if (expect != req.Headers.end() && req.Version != "HTTP/1.0") {
      if (!isContinue(expect->second)) return refuseExpectation(req, expect->second, reply);
      if (bodyFollows(req)) {
        if (base::Error err = server_.SendContinue()) return {true, err};
      }
    }
    if (base::Error bodyErr = bufferBody(req)) {
      if (stopRequested()) return {true, {}};
      return {true, answerUnreadable(server_, bodyErr, req.TransactionID, reply)};
    }
    if (beforeHandler_) {
      if (base::Error err = beforeHandler_()) return {true, err};
    }
    return finish(req, internal::dispatch(table_, req), reply);
  }

  // 417, and the end when a body may follow: the client may send it after
  // all, and it must not be read as the next request.
  Step refuseExpectation(protocol::Request& req, const std::vector<std::string>& values,
                         Reply reply) {
    std::string all;
    for (const std::string& v : values) all.append(all.empty() ? "" : ", ").append(v);
    const base::Error unmet("serve: unsupported expectation \"" + all + "\"");
    Response res = errorResponse(protocol::StatusExpectationFailed, unmet);
    if (!bodyFollows(req)) return finish(req, std::move(res), reply);
    return {true, answerAndEnd(server_, std::move(res), unmet, req.TransactionID, reply)};
  }

  Step finish(const protocol::Request& req, Response res, Reply reply) {
    frame(res, req);
    const bool end = asksToClose(req, *res) || stopRequested();
    if (end) markClose(*res);
    if (base::Error err = send(server_, *res, req.TransactionID, reply)) return {true, err};
    return {end, {}};
  }

  http::serverHTTP& server_;
  const internal::RouteTable& table_;
  bool watchStop_;
  const std::function<base::Error()>& beforeHandler_;
};

}  // namespace

base::Error Serve(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                  const ServeOptions& options) {
  return internal::serveChecked(server, routes, options, {});
}

base::Error internal::serveChecked(http::serverHTTP& server,
                                   std::span<protocol::Route* const> routes,
                                   const ServeOptions& options,
                                   const std::function<base::Error()>& beforeHandler) {
  try {
    internal::RouteTable table;
    for (const protocol::Route* route : routes) {
      if (base::Error err = table.Add(route)) return err;
    }
    // After every route of the plugin's, so that none is hidden.
    const protocol::Route version{
        "GET /version", [&](protocol::Request&) -> base::Result<Response> {
          return TextResponse(protocol::Ok, options.VersionReport(), "application/json");
        }};
    const protocol::Route health{"GET /health", [](protocol::Request&) -> base::Result<Response> {
                                   return TextResponse(protocol::Ok, R"({"status":"ok"})",
                                                       "application/json");
                                 }};
    if (options.VersionReport) (void)table.Add(&version);
    if (options.HealthRoute) (void)table.Add(&health);

    server.SetLimits(options.MaxHeaderBytes, options.MaxBodyBytes);
    std::optional<internal::SigtermStop> stop;
    if (options.StopOnSigterm) stop.emplace();
    return Loop(server, table, options.StopOnSigterm, beforeHandler).run();
  } catch (...) {
    return base::Error("serve: stopped by " + internal::currentExceptionText());
  }
}

}  // namespace serve
