#include "vesh/protocol/http/server_http.h"

#include <typeinfo>
#include <utility>

#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/internal/body_reader.h"
#include "vesh/protocol/http/request_reader.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/http/router.h"

namespace http {
namespace {

constexpr std::size_t kReadBufferSize = 4096;

std::shared_ptr<BufferedReader> bufferOver(std::shared_ptr<base::InputStream> in) {
  if (!in) return nullptr;
  return std::make_shared<BufferedReader>(std::move(in), kReadBufferSize);
}

// Moves what `parsed` read into `req` (a request from NewRequest). The
// target and headers trade places with the request's, so that `parsed`
// keeps the storage of a recycled request for the next one; the method is
// copied, being short.
void fillRequest(ParsedRequest& parsed, protocol::Request& req) {
  req.Path.swap(parsed.target);
  swap(req.Headers, parsed.headers);
  req.Body = std::move(parsed.body);
  req.Method.assign(parsed.method);
  req.Version.assign("HTTP/1.");
  req.Version += static_cast<char>('0' + parsed.minorVersion);
}

}  // namespace

serverHTTP::serverHTTP(std::shared_ptr<base::InputStream> req,
                       std::shared_ptr<base::OutputStream> res)
    : reader_(bufferOver(std::move(req))), resStream_(std::move(res)) {}

serverHTTP::serverHTTP(std::shared_ptr<BufferedReader> req, std::shared_ptr<base::OutputStream> res)
    : reader_(req && req->Size() >= kReadBufferSize ? std::move(req) : bufferOver(std::move(req))),
      resStream_(std::move(res)) {}

serverHTTP::serverHTTP(std::nullptr_t, std::shared_ptr<base::OutputStream> res)
    : resStream_(std::move(res)) {}

serverHTTP::~serverHTTP() = default;

void serverHTTP::SetReqRespStream(std::shared_ptr<base::InputStream> req,
                                  std::shared_ptr<base::OutputStream> res) {
  reader_ = bufferOver(std::move(req));
  resStream_ = std::move(res);
  // The old body reads from the old stream; nothing of it stands before the
  // next request any more, nor does its failure.
  lastBody_.reset();
  brokenBy_ = {};
}

void serverHTTP::SetLimits(std::size_t maxHeaderBytes, std::size_t maxBodyBytes) {
  maxHeaderBytes_ = maxHeaderBytes;
  maxBodyBytes_ = maxBodyBytes;
}

void serverHTTP::RegisterRoutes(std::span<protocol::Route* const> routes) {
  if (!muxRouter_) {
    muxRouter_ = std::make_unique<Router>();
    routeMap_ = std::make_unique<std::map<std::size_t, protocol::Route*>>();
  }
  for (protocol::Route* route : routes) {
    if (route == nullptr) continue;  // nothing to route to; better than a crash
    routeMap_->emplace(muxRouter_->Add(route->Path), route);
  }
}

base::Error serverHTTP::skipLastBody() {
  // An unread body left in place would be parsed as the next request, so a
  // body could smuggle in a request its sender never made. A body that
  // failed leaves the stream somewhere inside itself, for good.
  if (auto body = std::exchange(lastBody_, nullptr)) {
    // Most bodies were read to their end by the handler: nothing to skip,
    // and no virtual calls and errors made to find that out.
    const base::InputStream* const raw = body.get();
    if (typeid(*raw) == typeid(internal::LengthBody) &&
        static_cast<const internal::LengthBody*>(raw)->Finished()) {
      brokenBy_ = {};
      parsed().body = std::move(body);
      return {};
    }
    brokenBy_ = DiscardBody(*body);
    if (!brokenBy_) brokenBy_ = body->Failure();
    // The reader reuses it for the next body if nobody else holds it then.
    if (!brokenBy_) parsed().body = std::move(body);
  }
  return brokenBy_;
}

ParsedRequest& serverHTTP::parsed() {
  if (!parsed_) parsed_ = std::make_unique<ParsedRequest>();
  return *parsed_;
}

std::shared_ptr<protocol::Request> serverHTTP::newRequest() {
  // The previous request is refilled only when the caller let go of it.
  auto req = protocol::NewRequest(std::move(lastRequest_));
  fillRequest(parsed(), *req);
  return req;
}

std::shared_ptr<protocol::Request> serverHTTP::handOut() {
  std::optional<Router::Match> match;
  if (muxRouter_ && !parsed_->fault) match = muxRouter_->Find(parsed_->routePath);
  auto req = newRequest();
  lastRequest_ = req;
  lastBody_ = req->Body;
  if (match) {
    req->Route = routeMap_->at(match->handle);
    req->PathParams = std::move(match->params);
  }
  return req;
}

base::Result<std::shared_ptr<protocol::Request>> serverHTTP::ReceiveRequest() {
  if (!reader_) return {nullptr, base::Error("http: server has no input stream")};
  if (base::Error err = skipLastBody()) return {nullptr, std::move(err)};
  if (base::Error err =
          ReadRequestInto(reader_, {maxHeaderBytes_, maxBodyBytes_}, false, parsed())) {
    return {nullptr, std::move(err)};
  }
  return {handOut(), {}};
}

base::Result<serverHTTP::ReceivedRequest> serverHTTP::ReceiveRequestHead() {
  if (!reader_) return {{}, base::Error("http: server has no input stream")};
  if (base::Error err = skipLastBody()) return {{}, std::move(err)};
  ParsedRequest& head = parsed();
  base::Error err = ReadRequestInto(reader_, {maxHeaderBytes_, maxBodyBytes_}, true, head);
  ReceivedRequest out{nullptr, std::move(head.fault), head.chunked, head.bodyLength};
  if (err) {
    // Only for naming the request: its body is no body of a message.
    head.body.reset();
    if (!head.method.empty()) out.request = newRequest();
    return {std::move(out), std::move(err)};
  }
  out.request = handOut();
  return {std::move(out), {}};
}

base::Error serverHTTP::SendResponse(protocol::Response& res) {
  if (!resStream_) return base::Error("http: server has no output stream");
  return responseSerializeRaw(res, *resStream_);
}

base::Error serverHTTP::SendResponse(protocol::Response& res, const WriteOptions& options) {
  if (!resStream_) return base::Error("http: server has no output stream");
  return WriteResponse(res, *resStream_, options);
}

StreamOutcome serverHTTP::SendStreamedResponse(protocol::Response& res,
                                               const StreamOptions& options) {
  if (!resStream_) {
    StreamOutcome none;
    none.writeErr = base::Error("http: server has no output stream");
    return none;
  }
  return WriteStreamedResponse(res, *resStream_, options);
}

base::Error serverHTTP::SendContinue() {
  if (!resStream_) return base::Error("http: server has no output stream");
  return resStream_->Write("HTTP/1.1 100 Continue\r\n\r\n");
}

std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<base::InputStream> req,
                                            std::shared_ptr<base::OutputStream> res) {
  return std::make_shared<serverHTTP>(std::move(req), std::move(res));
}

std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<BufferedReader> req,
                                            std::shared_ptr<base::OutputStream> res) {
  return std::make_shared<serverHTTP>(std::move(req), std::move(res));
}

std::shared_ptr<protocol::Server> GetServer(std::nullptr_t,
                                            std::shared_ptr<base::OutputStream> res) {
  return std::make_shared<serverHTTP>(nullptr, std::move(res));
}

}  // namespace http
