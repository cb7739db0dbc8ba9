#include "vesh/serve/serve.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/request_reader.h"
#include "vesh/protocol/http/response.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/access_log.h"
#include "vesh/serve/internal/deadline.h"
#include "vesh/serve/internal/dispatch.h"
#include "vesh/serve/internal/error_answers.h"
#include "vesh/serve/internal/exception_text.h"
#include "vesh/serve/internal/handshake.h"
#include "vesh/serve/internal/request_body.h"
#include "vesh/serve/internal/response_pool.h"
#include "vesh/serve/internal/route_table.h"
#include "vesh/serve/internal/serve_checked.h"
#include "vesh/serve/internal/stop_signals.h"
#include "vesh/serve/internal/streamed_answer.h"
#include "vesh/serve/internal/watcher.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/request_id.h"
#include "vesh/serve/responses.h"

namespace serve {
namespace {

using Response = std::shared_ptr<protocol::Response>;
using Received = http::serverHTTP::ReceivedRequest;
using Clock = std::chrono::steady_clock;

// How long after a caller's own deadline ("Vesh-Timeout") the loop stops
// the request (see setDeadline).
constexpr std::chrono::milliseconds kDeadlineSlack{10};

// The loop's own request that cancels another, named by its identifier.
constexpr std::string_view kCancelPath = "/.vesh/cancel";
constexpr std::string_view kCancelHeader = "Vesh-Cancel";
// Route templates under it are the loop's.
constexpr std::string_view kReservedPrefix = "/.vesh/";

// The code of the ERROR entry for a streamed answer that failed after its head.
constexpr std::string_view kStreamFailedCode = "Stream-Failed";

// What an answer sends: the answer to a HEAD request goes without its body.
enum class Reply { kWhole, kHeadOnly };

// The status a request that could not be read, or that the loop refuses
// before reading its body, is answered with.
protocol::ResponseStatus statusForReadError(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kHeaderTooLarge: return protocol::StatusRequestHeaderFieldsTooLarge;
    case base::ErrorKind::kBodyTooLarge: return protocol::StatusRequestEntityTooLarge;
    default: return protocol::StatusCodeBadRequest;
  }
}

// Reads the response's body into memory; returns why it could not: its
// read error, or the text of what it threw (logged as an ERROR entry).
base::Error bodyInMemory(protocol::Response& res, const protocol::Request& req) {
  if (!res.Body || res.Body->InMemory()) return {};
  base::Result<std::string> read;
  try {
    read = base::ReadAll(*res.Body);
  } catch (...) {
    return internal::logThrown(req, "response body");
  }
  if (read.err) return read.err;
  res.Body = std::make_shared<base::StringInputStream>(std::move(read.value));
  return {};
}

// Makes the response's body one in memory, so that the writer frames it by
// its length ("Content-Length") and the peer knows where the next response
// starts; a streamed body stays one when `mayStream`, and is otherwise held
// up to `streamLimit` bytes (0: no limit). A body
// that fails or throws turns the response into a 500.
void frame(Response& res, const protocol::Request& req, const internal::ErrorAnswers& errors,
           bool mayStream = false, std::size_t streamLimit = 0) {
  // Clients read no body after these, whatever the headers say.
  if (res->Status == protocol::StatusNoContent || res->Status == protocol::StatusNotModified) {
    res->Body.reset();
    res->Stream.reset();
    return;
  }
  if (res->Stream) internal::GuardStream(*res, req);
  if (res->Stream && mayStream) return;
  const base::Error err =
      res->Stream ? internal::BufferStream(*res, streamLimit) : bodyInMemory(*res, req);
  if (!err) return;
  res->Body.reset();  // the error form would carry the failing body's part
  res = errors.AnswerHandlerError(protocol::StatusCodeInternalError, err, req, std::move(res));
  // The plugin's rendering is plugin code too; the error form always reads.
  if (bodyInMemory(*res, req)) {
    res = std::make_shared<protocol::Response>();
    res->SetError(protocol::StatusCodeInternalError, err);
  }
}

// The "close" and "keep-alive" tokens of a message's Connection fields,
// found in one walk over its headers, whose keys may be in any case.
struct ConnectionTokens {
  bool close = false;
  bool keepAlive = false;
};

ConnectionTokens connectionTokens(const protocol::Headers& headers) {
  ConnectionTokens found;
  for (const auto& [key, values] : headers) {
    if (!base::EqualsIgnoreCase(key, "Connection")) continue;
    for (const std::string& v : values) {
      found.close = found.close || http::HasToken(v, "close");
      found.keepAlive = found.keepAlive || http::HasToken(v, "keep-alive");
    }
  }
  return found;
}

// Whether the peer or the handler asked to close after this exchange.
bool asksToClose(const protocol::Request& req, const protocol::Response& res) {
  const ConnectionTokens asked = connectionTokens(req.Headers);
  if (asked.close || connectionTokens(res.Headers).close) return true;
  return std::string_view(req.Version) == "HTTP/1.0" && !asked.keepAlive;
}

// Announces that nothing follows this response, in the one spelling.
void markClose(protocol::Response& res) {
  erase_if(res.Headers,
           [](const auto& entry) { return base::EqualsIgnoreCase(entry.first, "Connection"); });
  res.Headers.SetKeyValue("Connection", "close");
}

base::Error send(http::serverHTTP& server, protocol::Response& res,
                 const std::string& transactionID, Reply reply) {
  res.TransactionID.assign(transactionID);  // into a recycled response's own string
  return server.SendResponse(
      res, {.body = reply == Reply::kWhole, .anyCaseKeys = true, .lengthFromBody = true});
}

bool isContinue(const std::vector<std::string>& expect) {
  return expect.size() == 1 && base::EqualsIgnoreCase(expect[0], "100-continue");
}

// The largest body limit of any route, 0 for none. `streamed`: whether the
// routes that stream their body count (for them 0 is no limit).
std::size_t largestBodyLimit(std::span<protocol::Route* const> routes, std::size_t loopLimit,
                             bool streamed) {
  if (loopLimit == 0) return 0;  // none
  std::size_t largest = loopLimit;
  for (const protocol::Route* r : routes) {
    if (r == nullptr || (r->Options.StreamBody && !streamed)) continue;
    if (r->Options.StreamBody && r->Options.MaxBodyBytes == 0) return 0;
    largest = std::max(largest, r->Options.MaxBodyBytes);
  }
  return largest;
}

// One pass of the loop per request; `end` stops the loop with `outcome`.
struct Step {
  bool end = false;
  internal::Outcome outcome;
};

Step endWith(base::Error err, bool unframed = false) { return {true, {std::move(err), unframed}}; }

class Loop {
 public:
  // `bufferedLimit`: the largest body limit of the routes that buffer their
  // body, when it is below the reader's own (a route streams with a larger
  // one or none); 0 otherwise.
  Loop(http::serverHTTP& server, const internal::RouteTable& table, const ServeOptions& options,
       const internal::LoopHooks& hooks, internal::Watcher& watcher, std::size_t bufferedLimit,
       const protocol::Route* handshake)
      : server_(server),
        table_(table),
        options_(options),
        hooks_(hooks),
        watcher_(watcher),
        errors_(options),
        bufferedLimit_(bufferedLimit),
        handshake_(handshake) {
    if (options.Workers > 0) pool_ = std::make_unique<Window>(options);
  }

  internal::Outcome run() {
    while (!stopRequested()) {
      if (pool_ && windowUsed_ && ended()) break;
      auto [got, err] = server_.ReceiveRequestHead();
      if (err.IsEndOfInput() || (err && stopRequested())) return drained({});
      if (err) {
        if (!barrier()) break;
        return drained(unreadable(got.request.get(), err));
      }
      handedOff_ = false;
      const Step step = serveOne(got);
      if (!handedOff_) {
        keepBody(*got.request);
        keepParams(*got.request);
        remember(got.request->TransactionID);
      }
      watcher_.Renew();
      if (step.end) return drained(step.outcome);
    }
    return drained({});
  }

 private:
  // What the access entry of the request in hand needs beyond the request:
  // its method before a HEAD is served as a GET, and when its head was read.
  struct Access {
    std::string method;
    Clock::time_point start;
    std::uint64_t bytesIn = 0;
  };

  bool stopRequested() const { return options_.StopOnSigterm && internal::stopRequested(); }

  // Keeps the request's buffered body stream for the next request's body,
  // when the request holds it alone (a handler may have kept it).
  void keepBody(protocol::Request& req) {
    if (req.Body.use_count() != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);  // as in protocol::NewRequest
    // The exact type, which typeid finds without a dynamic_cast's search.
    if (typeid(*req.Body) != typeid(base::StringInputStream)) return;
    auto body = std::static_pointer_cast<base::StringInputStream>(std::move(req.Body));
    *body = base::StringInputStream(std::string());  // the old bytes go now, not at the next use
    spareBody_ = std::move(body);
  }

  // Keeps the map of the request's path variables for the next request's:
  // a request served on this thread is done with once answered (a streamed
  // answer's producer, which may refer to it, has returned), and a handler
  // is given the request by reference, so nothing else holds the map.
  void keepParams(protocol::Request& req) {
    if (!req.PathParams) return;
    spareParams_ = std::move(*req.PathParams);
    req.PathParams.reset();
  }

  // The route path of the request's target: a view into the target for the
  // usual origin form, else made into `other`.
  static std::string_view routePathOf(const std::string& target, std::string& other) {
    if (!target.empty() && target.front() == '/') {
      return std::string_view(target).substr(0, target.find('?'));
    }
    other = http::RoutePath(target);
    return other;
  }

  Step serveOne(Received& got) {
    protocol::Request& req = *got.request;
    // Copied into the recycled request's own string, with no string between.
    const std::vector<std::string>* ids = req.Headers.FindValues("X-Request-Id");
    if (ids != nullptr && !ids->empty()) {
      req.TransactionID.assign(ids->front());
    } else {
      req.TransactionID.clear();
    }
    if (req.TransactionID.empty()) req.TransactionID = NewRequestID();
    if (options_.AccessLog) startAccess(req);
    // Compared as views: the length first, the bytes inline.
    const Reply reply = std::string_view(req.Method) == "HEAD" ? Reply::kHeadOnly : Reply::kWhole;
    if (got.fault) return refuse(got, statusForReadError(got.fault), got.fault, reply);
    if (base::Error bad = setDeadline(req)) {
      return refuse(got, protocol::StatusCodeBadRequest, bad, reply);
    }
    if (req.Deadline || watcher_.WatchesStreams()) watcher_.Start();
    req.Stop = watcher_.Token();
    // HTTP/1.0 peers predate "Expect"; theirs is ignored (RFC 7231 5.1.1).
    const auto expect = req.Headers.find("Expect");
    const bool expects = expect != req.Headers.end() && std::string_view(req.Version) != "HTTP/1.0";
    if (expects && !isContinue(expect->second)) {
      return refuse(got, protocol::StatusExpectationFailed, unmetExpectation(expect->second),
                    reply);
    }
    std::string otherForm;
    const std::string_view routePath = routePathOf(req.Path, otherForm);
    if (std::string_view(req.Method) == "POST" && routePath == kCancelPath) {
      return cancel(got, expects, reply);
    }
    internal::RouteTable::Choice choice;
    if (handshake_ != nullptr && internal::isHandshake(req)) {
      choice.route = handshake_;
      choice.pathKnown = true;
    } else {
      choice = table_.Find(req.Method, routePath, std::move(spareParams_));
    }
    const std::size_t limit = bodyLimit(choice);
    if (!got.chunked && limit != 0 && got.bodyLength > limit) {
      return refuse(got, protocol::StatusRequestEntityTooLarge, bodyOverLimit(limit), reply);
    }
    if (choice.route != nullptr && choice.route->Options.StreamBody) {
      return serveStreamed(got, std::move(choice), limit, expects, reply);
    }
    if (got.chunked && bufferedLimit_ != 0 && req.Body) {
      // The reader lets chunked bodies grow to a streaming route's limit:
      // one held in memory stops where the reader would stop it otherwise.
      req.Body =
          std::make_shared<internal::StreamedBody>(req.Body, nullptr, bufferedLimit_, nullptr);
    }
    if (pool_ && !expects && runsBeside(req, choice)) {
      return handOff(got, std::move(choice), limit, reply);
    }
    if (!barrier()) return endedStep();
    if (expects && (got.chunked || got.bodyLength > 0)) {
      if (base::Error err = server_.SendContinue()) return endWith(err);
    }
    auto [size, bodyErr] = internal::BufferBody(req, spareBody_);
    access_.bytesIn = size;
    if (bodyErr) {
      if (stopRequested()) return endWith({});
      return {true, answerUnframed(req, bodyErr, reply)};
    }
    if (limit != 0 && size > limit) {  // chunked, within the largest limit of any route
      return finish(
          req, errors_.Answer(protocol::StatusRequestEntityTooLarge, bodyOverLimit(limit), req),
          reply);
    }
    if (req.Deadline && Clock::now() >= *req.Deadline) {
      return finish(
          req, errors_.Answer(protocol::StatusGatewayTimeout, deadlinePassedBefore(), req), reply);
    }
    if (hooks_.beforeHandler) {
      if (base::Error err = hooks_.beforeHandler()) return endWith(err);
    }
    return finish(req, runHandler(std::move(choice), req), reply);
  }

  // Deadline from "Vesh-Timeout", or the default, counted from now: right
  // after the head was read.
  base::Error setDeadline(protocol::Request& req) const {
    auto [timeout, err] = internal::RequestTimeout(req.Headers);
    if (err) return err;
    // The caller counts its budget from before the head left and sends it
    // rounded down to whole milliseconds; it gives up at its own deadline.
    // The 504 is for the stream's order and to stop the work, so it leaves a
    // little after that deadline, never before it: a caller that woke late
    // would otherwise take the 504 for its answer. A budget of 0 is spent:
    // the caller has given up already, and no handler runs.
    Clock::duration slack = kDeadlineSlack;
    if (timeout && timeout->count() == 0) slack = {};
    if (!timeout) {
      if (options_.DefaultRequestTimeout.count() <= 0) return {};
      timeout = options_.DefaultRequestTimeout;
      slack = {};
    }
    if (options_.MaxRequestTimeout.count() > 0 && *timeout >= options_.MaxRequestTimeout) {
      timeout = options_.MaxRequestTimeout;
      slack = {};
    }
    req.Deadline = Clock::now() + *timeout + slack;
    return {};
  }

  std::size_t bodyLimit(const internal::RouteTable::Choice& choice) const {
    if (choice.route != nullptr &&
        (choice.route->Options.MaxBodyBytes != 0 || choice.route->Options.StreamBody)) {
      return choice.route->Options.MaxBodyBytes;
    }
    return options_.MaxBodyBytes;
  }

  static base::Error unmetExpectation(const std::vector<std::string>& values) {
    std::string all;
    for (const std::string& v : values) all.append(all.empty() ? "" : ", ").append(v);
    return base::Error("serve: unsupported expectation \"" + all + "\"");
  }

  static base::Error bodyOverLimit(std::size_t limit) { return internal::BodyOverLimit(limit); }

  static base::Error deadlinePassedBefore() {
    return base::Error("serve: the request's deadline passed before its handler started",
                       base::ErrorKind::kDeadline);
  }

  // The handler, with the watcher holding its deadline. A handler that
  // answered after its deadline still has its answer sent: the work was
  // done, and is logged as late rather than reported as timed out.
  Response runHandler(internal::RouteTable::Choice&& choice, protocol::Request& req) {
    if (!req.Deadline) return internal::dispatch(std::move(choice), req, errors_);
    watcher_.Arm(*req.Deadline);
    Response res = internal::dispatch(std::move(choice), req, errors_);
    const bool stopped = watcher_.Disarm();
    const Clock::time_point now = Clock::now();
    if ((stopped || now > *req.Deadline) && !isStopAnswer(*res)) {
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - *req.Deadline);
      logger::Get().Warn(req.TransactionID, "%s %s: answered %d %d ms after its deadline",
                         {req.Method, req.Path, res->Status, late.count()});
    }
    return res;
  }

  static bool isStopAnswer(const protocol::Response& res) {
    return res.Status == protocol::StatusGatewayTimeout ||
           res.Status == protocol::StatusServiceUnavailable ||
           res.Status == protocol::StatusClientClosedRequest;
  }

  // A route that streams its body: the handler reads it as it arrives, and
  // "100 Continue" goes out on its first read. The stream is the handler's
  // until it returns, or with FullDuplex until its answer was sent (the
  // answer's body may read it).
  Step serveStreamed(Received& got, internal::RouteTable::Choice&& choice, std::size_t limit,
                     bool expects, Reply reply) {
    if (!barrier()) return endedStep();
    protocol::Request& req = *got.request;
    const std::shared_ptr<base::InputStream> framed = req.Body;
    std::function<base::Error()> sendContinue;
    if (expects && (got.chunked || got.bodyLength > 0)) {
      sendContinue = [this] { return server_.SendContinue(); };
    }
    auto body =
        std::make_shared<internal::StreamedBody>(framed, &req, limit, std::move(sendContinue));
    req.Body = body;
    // Reads that wait for the body's bytes wake on the request's stop.
    std::optional<internal::ScopedReadStop> readStop(std::in_place, req.Stop);
    Response res;
    if (req.Deadline && Clock::now() >= *req.Deadline) {
      res = errors_.Answer(protocol::StatusGatewayTimeout, deadlinePassedBefore(), req);
    } else {
      if (hooks_.beforeHandler) {
        if (base::Error err = hooks_.beforeHandler()) return endWith(err);
      }
      res = runHandler(std::move(choice), req);
    }
    const bool duplex = req.Route != nullptr && req.Route->Options.FullDuplex;
    if (!duplex) {
      body->Detach();
      readStop.reset();
    }
    access_.bytesIn = body->BytesRead();
    if (body->OverLimit()) {
      res = errors_.Answer(protocol::StatusRequestEntityTooLarge, bodyOverLimit(limit), req);
    }
    if (framed && framed->Failure()) {
      body->Detach();
      if (stopRequested()) return endWith({});
      // Stopped inside the body (its deadline): the handler's answer, and
      // the end, since the rest of the body was never read.
      if (req.Stop.stop_requested()) {
        return {true, answerAndEnd(req, std::move(res), framed->Failure(), reply)};
      }
      return {true, answerUnframed(req, framed->Failure(), reply)};
    }
    if (!framed || body->AtEnd()) {
      const Step step = finish(req, std::move(res), reply);
      body->Detach();
      return step;
    }
    readStop.reset();
    return answerUnread(got, *framed, *body, std::move(res), reply);
  }

  // Answers a streaming route's request whose handler left part of its body
  // unread, which is read and dropped up to MaxDrainBytes: before the answer
  // leaves unless the route is FullDuplex. A longer rest is not worth
  // reading: the answer says "Connection: close" and the loop ends. So does
  // the answer to a handler that did not read a body the client holds back
  // until "100 Continue": the client may wait for the answer and send
  // nothing more.
  Step answerUnread(Received& got, base::InputStream& framed, internal::StreamedBody& body,
                    Response res, Reply reply) {
    protocol::Request& req = *got.request;
    // A full-duplex route's streamed answer may read the body as it goes
    // (an echo): the client gets "100 Continue" before the head, and no
    // length is too long to wait for, since the answer takes the body in.
    const bool answerReads =
        req.Route->Options.FullDuplex && res != nullptr && res->Stream && reply == Reply::kWhole;
    if (answerReads) {
      if (base::Error err = body.Continue()) return endWith(std::move(err));
    } else if (!body.Continued()) {
      body.Detach();
      frame(res, req, errors_);
      markClose(*res);
      if (base::Error err = sendLogged(req, *res, reply)) return endWith(err);
      return {true, {{}, true}};
    } else if (!got.chunked && got.bodyLength - body.BytesRead() > options_.MaxDrainBytes) {
      body.Detach();
      return {true, answerAndEnd(req, std::move(res),
                                 internal::DrainTooLong(options_.MaxDrainBytes), reply)};
    }
    if (req.Route->Options.FullDuplex) {
      const Step step = finish(req, std::move(res), reply);
      body.Detach();
      if (step.end) return step;
      base::Error err = internal::DrainBody(framed, options_.MaxDrainBytes);
      if (err.IsUnexpectedEnd() || (err && stopRequested())) return endWith({});
      if (err) return endWith(std::move(err), true);
      return {};
    }
    base::Error err = internal::DrainBody(framed, options_.MaxDrainBytes);
    if (err && stopRequested()) return endWith({});
    if (err.kind() == base::ErrorKind::kBodyTooLarge && !framed.Failure()) {
      return {true, answerAndEnd(req, std::move(res), err, reply)};
    }
    if (err) return {true, answerUnframed(req, err, reply)};
    return finish(req, std::move(res), reply);
  }

  // Answers a request the loop does not run, then skips its body, so that
  // the next request is read from where it starts. A declared body longer
  // than MaxDrainBytes is not worth reading: its answer ends the loop.
  Step refuse(Received& got, protocol::ResponseStatus status, const base::Error& fault,
              Reply reply) {
    if (!barrier()) return endedStep();
    protocol::Request& req = *got.request;
    Response res = errors_.Answer(status, fault, req);
    const bool skippable =
        got.chunked ? options_.MaxDrainBytes > 0 : got.bodyLength <= options_.MaxDrainBytes;
    if (!skippable) return {true, answerAndEnd(req, std::move(res), fault, reply)};
    // A chunked body shows its length only as it is read: read it first, so
    // that an answer after which the loop ends says so, unless the client
    // waits for the answer before it sends the body ("Expect").
    const bool bodyFirst = got.chunked && req.Headers.find("Expect") == req.Headers.end();
    if (!bodyFirst) {
      const Step step = finish(req, std::move(res), reply);
      if (step.end || !req.Body) return step;
    }
    base::Error err =
        req.Body ? internal::DrainBody(*req.Body, options_.MaxDrainBytes) : base::Error();
    if (err.IsUnexpectedEnd() || (err && stopRequested())) {
      return endWith({});  // a client that would rather not send the body closes the stream
    }
    if (bodyFirst) {
      if (err) return {true, answerAndEnd(req, std::move(res), err, reply)};
      return finish(req, std::move(res), reply);
    }
    if (err) return endWith(std::move(err), true);
    return {};
  }

  Step finish(const protocol::Request& req, Response res, Reply reply) {
    // A HEAD goes out streamed whatever the version: only its head is sent,
    // so the producer never runs.
    frame(res, req, errors_, reply == Reply::kHeadOnly || internal::TakesStream(req),
          options_.MaxBodyBytes);
    const bool end = asksToClose(req, *res) || stopRequested();
    if (end) markClose(*res);
    if (res->Stream) return sendStreamed(req, *res, reply, end, access_, true);
    if (base::Error err = sendLogged(req, *res, reply)) return endWith(err);
    internal::RecycleResponse(std::move(res));
    return {end, {}};
  }

  // Sends an answer as it is produced, under the request's deadline and
  // stop token. A failure after the head is logged; the loop goes on only
  // when the client learnt of it from the error trailer: a cut answer must
  // be the last on the stream, or the client would read the next answer as
  // the rest of this one.
  // `access`: the request's access entry; `arm`: whether the watcher is to
  // hold its deadline (a worker's request has it tracked already).
  Step sendStreamed(const protocol::Request& req, protocol::Response& res, Reply reply, bool end,
                    const Access& access, bool arm) {
    res.TransactionID = req.TransactionID;
    arm = arm && req.Deadline.has_value();
    if (arm) watcher_.Arm(*req.Deadline);
    const http::StreamOutcome sent = server_.SendStreamedResponse(
        res, {.body = reply == Reply::kWhole,
              .trailers = internal::AcceptsTrailers(req),
              .stopped = [&req] { return StopError(WhyStopped(req)); }});
    if (arm) (void)watcher_.Disarm();
    if (options_.AccessLog) {
      LogAccess(logger::Get(),
                {access.method, req.Path, res.Status, access.bytesIn, sent.bytes,
                 std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - access.start),
                 req.TransactionID});
    }
    if (sent.writeErr) return endWith(sent.writeErr);
    if (!sent.bodyErr) return {end, {}};
    logger::Get().Error(req.TransactionID, kStreamFailedCode,
                        "%s %s: streamed answer failed after %d bytes (%s): %s",
                        {req.Method, req.Path, sent.bytes,
                         sent.reported ? "reported in its trailer" : "cut short", sent.bodyErr});
    if (sent.reported) return {end, {}};
    return endWith(sent.bodyErr);
  }

  void startAccess(const protocol::Request& req) {
    access_.method = req.Method;
    access_.start = Clock::now();
    access_.bytesIn = 0;
  }

  // Sends the answer, and writes its access entry when the log is on.
  base::Error sendLogged(const protocol::Request& req, protocol::Response& res, Reply reply) {
    return sendLogged(req, res, reply, access_);
  }

  base::Error sendLogged(const protocol::Request& req, protocol::Response& res, Reply reply,
                         const Access& access) {
    if (!options_.AccessLog) return send(server_, res, req.TransactionID, reply);
    std::uint64_t bytesOut = 0;
    if (const auto* body = dynamic_cast<const base::StringInputStream*>(res.Body.get())) {
      bytesOut = reply == Reply::kWhole ? body->Unread() : 0;
    }
    base::Error err = send(server_, res, req.TransactionID, reply);
    LogAccess(logger::Get(),
              {access.method, req.Path, res.Status, access.bytesIn, bytesOut,
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - access.start),
               req.TransactionID});
    return err;
  }

  // Answers a request the loop cannot go on after, with "Connection:
  // close", and returns `err`, the reason, unless the answer cannot be
  // written.
  internal::Outcome answerAndEnd(const protocol::Request& req, Response res, const base::Error& err,
                                 Reply reply) {
    frame(res, req, errors_, /*mayStream=*/false, options_.MaxBodyBytes);
    markClose(*res);
    if (base::Error sendErr = sendLogged(req, *res, reply)) return {sendErr};
    return {err, true};
  }

  internal::Outcome answerUnframed(const protocol::Request& req, const base::Error& err,
                                   Reply reply) {
    return answerAndEnd(req, errors_.Answer(statusForReadError(err), err, req), err, reply);
  }

  // A request whose head could not be read: `partial` holds what was read
  // of it, if anything, for its X-Request-Id.
  internal::Outcome unreadable(protocol::Request* partial, const base::Error& err) {
    protocol::Request none;
    protocol::Request& req = partial != nullptr ? *partial : none;
    req.TransactionID = req.Headers.GetKeyValue("X-Request-Id");
    if (req.TransactionID.empty()) req.TransactionID = NewRequestID();
    if (options_.AccessLog) startAccess(req);
    // Whatever it was, the answer carries its body: the client may not know
    // the request was taken for a HEAD.
    return answerUnframed(req, err, Reply::kWhole);
  }

  // ---- Workers: the window of requests in hand, answered in order. ----

  // A request handed to a worker, or an answer made on the loop's thread
  // that waits for those before it (a cancel's).
  struct Slot {
    enum class State { kQueued, kRunning, kDone };
    std::shared_ptr<protocol::Request> req;
    internal::RouteTable::Choice choice;
    Reply reply = Reply::kWhole;
    Access access;
    std::stop_source source;
    std::uint64_t tracked = kUntracked;
    State state = State::kQueued;
    bool cancelled = false;  // answered 499 without running
    Response res;            // once kDone
    std::size_t heldBytes = 0;
  };
  static constexpr std::uint64_t kUntracked = ~std::uint64_t{0};

  // Everything below is guarded by `mu`.
  struct Window {
    explicit Window(const ServeOptions& options)
        : workers(options.Workers),
          maxInFlight(options.MaxInFlight != 0 ? options.MaxInFlight : 2 * options.Workers),
          maxHeld(options.MaxHeldBytes) {}
    ~Window() {
      {
        const std::lock_guard lock(mu);
        quit = true;
      }
      work.notify_all();
      for (std::thread& t : threads) t.join();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::size_t workers;
    const std::size_t maxInFlight;
    const std::size_t maxHeld;
    std::mutex mu;
    std::condition_variable work;             // a slot was queued, or quit
    std::condition_variable changed;          // a slot finished or left the window
    std::deque<std::shared_ptr<Slot>> slots;  // request order
    std::deque<Slot*> queue;                  // waiting for a worker, oldest first
    std::size_t heldBytes = 0;                // of finished answers still in `slots`
    bool writing = false;                     // a thread writes answers off the front
    bool quit = false;
    // An answer ended the stream (it closes, or could not be written): the
    // answers behind it are dropped, and the loop reads no more.
    bool ended = false;
    internal::Outcome endedBy;
    // Answered, for the loop's thread to let go of (see bury).
    std::vector<std::shared_ptr<Slot>> written;
    std::vector<std::thread> threads;
  };

  // Lets go of the written slots, on the loop's thread; `lock` holds the
  // window's lock, and the slots go after it is released.
  static std::vector<std::shared_ptr<Slot>> bury(Window& w, std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Slot>> gone;
    if (lock.owns_lock()) gone.swap(w.written);
    return gone;
  }

  // Whether the request may run on a worker beside others.
  bool runsBeside(const protocol::Request& req, const internal::RouteTable::Choice& choice) const {
    const protocol::Route* route = choice.route;
    if (route == nullptr || route == handshake_ || route->Options.StreamBody) return false;
    switch (route->Options.Mode) {
      case protocol::Concurrency::kSerial: return false;
      case protocol::Concurrency::kSafeMethods:
        if (req.Method != "GET" && req.Method != "HEAD" && req.Method != "OPTIONS") return false;
        break;
      case protocol::Concurrency::kParallel: break;
    }
    // One that ends the stream is the last: nothing may run beside it.
    const ConnectionTokens asked = connectionTokens(req.Headers);
    return !asked.close && (req.Version != "HTTP/1.0" || asked.keepAlive);
  }

  // Waits until every request handed to a worker has been answered, so that
  // the loop's thread may write; false when one of them ended the stream.
  bool barrier() {
    // Only this thread adds to the window: with nothing added since the
    // last barrier it is still empty, and nobody writes.
    if (!pool_ || !windowUsed_) return true;
    windowUsed_ = false;
    return !emptyWindow();
  }

  // Waits until every answer in hand was written and nobody writes; what
  // ended the stream, when an answer did.
  std::optional<internal::Outcome> emptyWindow() {
    std::vector<std::shared_ptr<Slot>> gone;  // after the lock
    std::unique_lock lock(pool_->mu);
    pool_->changed.wait(lock, [this] { return pool_->slots.empty() && !pool_->writing; });
    gone = bury(*pool_, lock);
    if (!pool_->ended) return std::nullopt;
    return pool_->endedBy;
  }

  bool ended() {
    const std::lock_guard lock(pool_->mu);
    return pool_->ended;
  }

  Step endedStep() {
    const std::lock_guard lock(pool_->mu);
    return {true, pool_->endedBy};
  }

  // The end of the loop: every request in hand answered, the workers gone.
  internal::Outcome drained(internal::Outcome outcome) {
    if (!pool_) return outcome;
    const std::optional<internal::Outcome> endedBy = emptyWindow();
    if (!outcome.err && endedBy && endedBy->err) outcome = *endedBy;
    pool_.reset();
    return outcome;
  }

  // Reads the request's body and hands the request to a worker; waits while
  // MaxInFlight requests are in hand.
  Step handOff(Received& got, internal::RouteTable::Choice&& choice, std::size_t limit,
               Reply reply) {
    protocol::Request& req = *got.request;
    // Not into spareBody_: the body goes to another thread.
    auto [size, bodyErr] = internal::BufferBody(req);
    access_.bytesIn = size;
    if (bodyErr) {
      if (!barrier()) return endedStep();
      if (stopRequested()) return endWith({});
      return {true, answerUnframed(req, bodyErr, reply)};
    }
    if (limit != 0 && size > limit) {  // chunked, within the largest limit of any route
      return answerInOrder(
          got, errors_.Answer(protocol::StatusRequestEntityTooLarge, bodyOverLimit(limit), req),
          reply);
    }
    Window& w = *pool_;
    std::vector<std::shared_ptr<Slot>> gone;  // after the lock
    std::unique_lock lock(w.mu);
    // Room is waited for here, before this request is handed over, not
    // after the last one was: the loop so reads one request past
    // MaxInFlight, and a cancel among them is served at once, which is what
    // a host whose window is full of slow requests needs most.
    w.changed.wait(lock, [&w] { return w.slots.size() < w.maxInFlight || w.ended; });
    gone = bury(w, lock);
    if (w.ended) return {true, w.endedBy};
    lock.unlock();
    if (hooks_.beforeHandler) {
      if (base::Error err = hooks_.beforeHandler()) return endWith(err);
    }
    auto slot = std::make_shared<Slot>();
    slot->req = got.request;
    slot->choice = std::move(choice);
    slot->reply = reply;
    slot->access = access_;
    req.Stop = slot->source.get_token();
    if (req.Deadline || watcher_.WatchesStreams()) watcher_.Start();
    slot->tracked = watcher_.Track(slot->source, req.Deadline);
    handedOff_ = true;
    windowUsed_ = true;
    lock.lock();
    if (w.threads.empty()) startWorkers(w);
    w.slots.push_back(slot);
    w.queue.push_back(slot.get());
    w.work.notify_one();
    return {};
  }

  // An answer made on the loop's thread that takes its place after those in
  // hand, without waiting for them; written at once when none are.
  Step answerInOrder(Received& got, Response res, Reply reply) {
    protocol::Request& req = *got.request;
    // The last answer of the stream: nothing is read after it, so the loop
    // must not read on while it waits in the window (a client that asked to
    // close sends nothing more and waits for the end).
    if (pool_ && asksToClose(req, *res)) {
      if (!barrier()) return endedStep();
      return finish(req, std::move(res), reply);
    }
    if (pool_) {
      frame(res, req, errors_, false, options_.MaxBodyBytes);
      std::unique_lock lock(pool_->mu);
      if (!pool_->slots.empty() || pool_->writing) {
        auto slot = std::make_shared<Slot>();
        slot->req = got.request;
        slot->reply = reply;
        slot->access = access_;
        slot->state = Slot::State::kDone;
        slot->res = std::move(res);
        handedOff_ = true;
        windowUsed_ = true;
        pool_->slots.push_back(std::move(slot));
        return {};
      }
      if (pool_->ended) return {true, pool_->endedBy};
    }
    return finish(req, std::move(res), reply);
  }

  void startWorkers(Window& w) {
    // The stop signals go to the loop's thread, whose blocked read they are
    // meant to wake; the workers learn of them through their tokens.
    sigset_t stops;
    sigset_t saved;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &saved);
    for (std::size_t i = 0; i < w.workers; ++i) w.threads.emplace_back([this, &w] { workLoop(w); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  // `w`, not pool_: a worker may first run after the loop has let go of it.
  void workLoop(Window& w) {
    std::unique_lock lock(w.mu);
    for (;;) {
      // Past MaxHeldBytes no new work starts but the front's: what it would
      // add could only wait.
      w.work.wait(lock, [&w] {
        return w.quit || (!w.queue.empty() &&
                          (w.heldBytes < w.maxHeld || w.queue.front() == w.slots.front().get()));
      });
      if (w.quit) return;
      Slot* slot = w.queue.front();
      w.queue.pop_front();
      slot->state = Slot::State::kRunning;
      const bool cancelled = slot->cancelled;
      lock.unlock();
      Response res = answerSlot(*slot, cancelled);
      std::size_t bytes = 0;
      if (const auto* body = dynamic_cast<const base::StringInputStream*>(res->Body.get())) {
        bytes = body->Unread();
      }
      lock.lock();
      // Held answers stay within MaxHeldBytes; the front one always goes.
      w.changed.wait(lock, [&] {
        return w.slots.front().get() == slot || w.heldBytes == 0 ||
               w.heldBytes + bytes <= w.maxHeld;
      });
      slot->res = std::move(res);
      slot->heldBytes = bytes;
      w.heldBytes += bytes;
      slot->state = Slot::State::kDone;
      publish(w, lock);
    }
  }

  // A worker's answer to its slot, framed; never throws.
  Response answerSlot(Slot& slot, bool cancelled) {
    protocol::Request& req = *slot.req;
    try {
      Response res;
      if (cancelled) {
        res = errors_.Answer(protocol::StatusClientClosedRequest, StopError(StopReason::kCancelled),
                             req);
      } else if (req.Deadline && Clock::now() >= *req.Deadline) {
        res = errors_.Answer(protocol::StatusGatewayTimeout, deadlinePassedBefore(), req);
      } else {
        res = internal::dispatch(std::move(slot.choice), req, errors_);
        const Clock::time_point now = Clock::now();
        if (req.Deadline && now > *req.Deadline && !isStopAnswer(*res)) {
          const auto late =
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *req.Deadline);
          logger::Get().Warn(req.TransactionID, "%s %s: answered %d %d ms after its deadline",
                             {req.Method, req.Path, res->Status, late.count()});
        }
      }
      // A streamed answer is produced at the front, by whoever writes it.
      frame(res, req, errors_, slot.reply == Reply::kHeadOnly || internal::TakesStream(req),
            options_.MaxBodyBytes);
      return res;
    } catch (...) {
      auto res = std::make_shared<protocol::Response>();
      res->SetError(protocol::StatusCodeInternalError,
                    base::Error("serve: stopped by " + internal::currentExceptionText()));
      return res;
    }
  }

  // Writes the finished answers at the front of the window, in order; called
  // by the thread that finished one, under the window's lock. One thread
  // writes at a time: another that finishes meanwhile leaves its answer to it.
  void publish(Window& w, std::unique_lock<std::mutex>& lock) {
    if (w.writing) return;
    w.writing = true;
    const auto frontDone = [&w] {
      return !w.slots.empty() && w.slots.front()->state == Slot::State::kDone;
    };
    while (frontDone()) {
      while (frontDone()) {
        std::shared_ptr<Slot> slot = std::move(w.slots.front());
        w.slots.pop_front();
        w.heldBytes -= slot->heldBytes;
        const bool drop = w.ended;
        lock.unlock();
        w.changed.notify_all();
        Step step;
        if (!drop) step = writeSlot(*slot);
        if (slot->tracked != kUntracked) (void)watcher_.Untrack(slot->tracked);
        lock.lock();
        remember(slot->req->TransactionID, lock);
        if (step.end && !w.ended) {
          w.ended = true;
          w.endedBy = step.outcome;
          // Nobody will read the answers behind it: their work is not wanted.
          for (const auto& other : w.slots) other->source.request_stop();
        }
        // Released on the loop's thread, which refills a request nobody
        // else holds (serverHTTP): the last release must come before its
        // check in that thread's order, not race with it.
        w.written.push_back(std::move(slot));
      }
      if (!hooks_.flush) break;
      lock.unlock();
      const base::Error err = hooks_.flush();
      lock.lock();
      if (err && !w.ended) {
        w.ended = true;
        w.endedBy = {err};
        for (const auto& other : w.slots) other->source.request_stop();
      }
    }
    w.writing = false;
    w.changed.notify_all();
    w.work.notify_all();  // held bytes left with the answers written
  }

  // Writes one answer of the window, as finish does on the loop's thread.
  Step writeSlot(Slot& slot) {
    const protocol::Request& req = *slot.req;
    Response res = std::move(slot.res);
    // After a stop signal the answers in hand still go out, all of them: the
    // stream ends after the last.
    const bool end = asksToClose(req, *res);
    if (end) markClose(*res);
    if (res->Stream) return sendStreamed(req, *res, slot.reply, end, slot.access, false);
    if (base::Error err = sendLogged(req, *res, slot.reply, slot.access)) return endWith(err);
    internal::RecycleResponse(std::move(res));
    return {end, {}};
  }

  // "POST /.vesh/cancel": answered at once, its answer after the target's.
  Step cancel(Received& got, bool expects, Reply reply) {
    protocol::Request& req = *got.request;
    // "100 Continue" must not come between the answers in hand.
    if (expects && !barrier()) return endedStep();
    if (expects && (got.chunked || got.bodyLength > 0)) {
      if (base::Error err = server_.SendContinue()) return endWith(err);
    }
    auto [size, bodyErr] = internal::BufferBody(req, spareBody_);
    access_.bytesIn = size;
    if (bodyErr) {
      if (!barrier()) return endedStep();
      if (stopRequested()) return endWith({});
      return {true, answerUnframed(req, bodyErr, reply)};
    }
    const auto target = req.Headers.find(kCancelHeader);
    if (target == req.Headers.end() || target->second.size() != 1 || target->second[0].empty()) {
      return answerInOrder(
          got,
          errors_.Answer(protocol::StatusCodeBadRequest,
                         base::Error("serve: a cancel names one request in \"Vesh-Cancel\""), req),
          reply);
    }
    const std::string_view state = cancelTarget(target->second[0]);
    logger::Get().Debug(req.TransactionID, "cancel of %s: %s", {target->second[0], state});
    return answerInOrder(
        got,
        TextResponse(protocol::Ok, "{\"state\":\"" + std::string(state) + "\"}", "application/json")
            .value,
        reply);
  }

  // Cancels the request `id` if it is in hand; says where it was.
  std::string_view cancelTarget(const std::string& id) {
    std::unique_lock<std::mutex> lock;
    if (pool_) {
      lock = std::unique_lock(pool_->mu);
      for (auto it = pool_->slots.rbegin(); it != pool_->slots.rend(); ++it) {
        Slot& slot = **it;
        if (slot.req->TransactionID != id) continue;
        switch (slot.state) {
          case Slot::State::kQueued: slot.cancelled = true; return "queued";
          case Slot::State::kRunning: slot.source.request_stop(); return "running";
          case Slot::State::kDone: return "done";
        }
      }
    }
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (const std::size_t done : recent_) {
      if (done == hash) return "done";
    }
    return "unknown";
  }

  // Keeps the identifier of an answered request for a later cancel.
  void remember(const std::string& id) {
    if (!pool_ || !windowUsed_) {  // no writer since the last barrier
      recent_[recentNext_++ % recent_.size()] = std::hash<std::string_view>{}(id);
      return;
    }
    std::unique_lock lock(pool_->mu);
    remember(id, lock);
  }
  void remember(const std::string& id, std::unique_lock<std::mutex>& /*held*/) {
    recent_[recentNext_++ % recent_.size()] = std::hash<std::string_view>{}(id);
  }

  http::serverHTTP& server_;
  const internal::RouteTable& table_;
  const ServeOptions& options_;
  const internal::LoopHooks& hooks_;
  internal::Watcher& watcher_;
  const internal::ErrorAnswers errors_;
  const std::size_t bufferedLimit_;
  const protocol::Route* handshake_;  // null: not answered
  Access access_;
  std::shared_ptr<base::StringInputStream> spareBody_;
  std::map<std::string, std::string> spareParams_;  // see keepParams
  // The hashes of the identifiers of the last requests answered, which cost
  // no allocation (the window's lock guards them once there are workers). A
  // hash shared by another identifier would only answer "done" for it.
  std::array<std::size_t, 64> recent_{};
  std::size_t recentNext_ = 0;
  // Whether the request in hand went to the window (set by serveOne).
  bool handedOff_ = false;
  // Whether anything went to the window since the last barrier.
  bool windowUsed_ = false;
  // With workers; destroyed first, so that they end before what they use.
  std::unique_ptr<Window> pool_;
};

// A route whose template lies under the loop's own "/.vesh/".
base::Error reserved(const protocol::Route* route) {
  if (route == nullptr) return {};
  std::string_view path = route->Path;
  if (const std::size_t space = path.find(' '); space != std::string_view::npos) {
    path.remove_prefix(space + 1);
  }
  if (!path.starts_with(kReservedPrefix) && path != kReservedPrefix.substr(0, 6)) return {};
  return base::Error("serve: route \"" + route->Path + "\" is under " +
                     std::string(kReservedPrefix) + ", which the loop keeps for itself");
}

}  // namespace

base::Error Serve(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                  const ServeOptions& options) {
  return internal::serveChecked(server, routes, options, {}).err;
}

internal::Outcome internal::serveChecked(http::serverHTTP& server,
                                         std::span<protocol::Route* const> routes,
                                         const ServeOptions& options, const LoopHooks& hooks) {
  try {
    internal::RouteTable table;
    for (const protocol::Route* route : routes) {
      if (base::Error err = reserved(route)) return {err};
      if (base::Error err = table.Add(route)) return {err};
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
    const std::size_t readerLimit = largestBodyLimit(routes, options.MaxBodyBytes, true);
    const std::size_t bufferedLimit = largestBodyLimit(routes, options.MaxBodyBytes, false);
    // Not in the table: "*" is no path. The loop picks it by the request
    // (internal::isHandshake) before any route.
    const protocol::Route handshake{"OPTIONS *", [&](protocol::Request&) {
                                      return internal::handshakeAnswer(*options.Handshake, options,
                                                                       bufferedLimit);
                                    }};

    // The reader holds chunked bodies to the largest limit; the loop holds
    // each request to its route's.
    server.SetLimits(options.MaxHeaderBytes, readerLimit);
    std::optional<internal::StopSignals> stop;
    if (options.StopOnSigterm) stop.emplace();
    std::optional<internal::Watcher> own;
    internal::Watcher* watcher = hooks.watcher;
    if (watcher == nullptr) {
      watcher = &own.emplace(internal::Watcher::Options{
          options.StopOnSigterm ? internal::stopPipeFd() : -1, -1, options.ShutdownGrace});
    }
    return Loop(server, table, options, hooks, *watcher,
                bufferedLimit != readerLimit ? bufferedLimit : 0,
                options.Handshake ? &handshake : nullptr)
        .run();
  } catch (...) {
    return {base::Error("serve: stopped by " + internal::currentExceptionText())};
  }
}

}  // namespace serve
