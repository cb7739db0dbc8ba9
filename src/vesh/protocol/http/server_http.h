#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"
#include "vesh/protocol/server.h"

namespace http {

class Router;          // router.h
struct ParsedRequest;  // request_reader.h

// The HTTP/1.1-framed protocol server over an input and an output stream.
// It refers to its streams and never closes them.
class serverHTTP : public protocol::Server {
 public:
  // Requests are read through a buffer of 4096 bytes over `req`, whatever
  // its type: a BufferedReader to be read through is passed as one.
  serverHTTP(std::shared_ptr<base::InputStream> req, std::shared_ptr<base::OutputStream> res);
  // Requests are read through `req` itself when it holds at least 4096
  // bytes, with whatever it has read ahead (a larger buffer takes more
  // pipelined requests per read, and bodies larger than it are read straight
  // into place), else through a buffer of 4096 bytes over it.
  serverHTTP(std::shared_ptr<BufferedReader> req, std::shared_ptr<base::OutputStream> res);
  // Without an input stream: ReceiveRequest fails until SetReqRespStream.
  serverHTTP(std::nullptr_t, std::shared_ptr<base::OutputStream> res);
  ~serverHTTP() override;
  serverHTTP(const serverHTTP&) = delete;
  serverHTTP& operator=(const serverHTTP&) = delete;

  // Once the body of a request handed out has failed to read (by its reader
  // or while its unread rest is skipped here), where the next request starts
  // is unknown: this call and every later one return that body's error,
  // unchanged, until SetReqRespStream gives new streams.
  base::Result<std::shared_ptr<protocol::Request>> ReceiveRequest() override;
  // A request as ReceiveRequestHead hands it out.
  struct ReceivedRequest {
    // The request; on failure what was read of its head (absent when
    // nothing was), for an answer that names it.
    std::shared_ptr<protocol::Request> request;
    // What is wrong with a request that can be answered and read past (see
    // ReadRequestHead): its Route is then not set.
    base::Error fault;
    // How its body is framed: chunked, or by a declared length (0: none).
    bool chunked = false;
    std::uint64_t bodyLength = 0;
  };
  // ReceiveRequest for a loop that answers faulty requests and serves on: the
  // head is read by ReadRequestHead, so that an invalid target or a declared
  // length over the body limit comes as `fault` of a request whose body can
  // be skipped. Fails as ReceiveRequest does otherwise; routes are matched
  // the same way. The unread rest of the last body handed out is skipped
  // first, as ReceiveRequest does.
  base::Result<ReceivedRequest> ReceiveRequestHead();
  using protocol::Server::RegisterRoutes;
  void RegisterRoutes(std::span<protocol::Route* const> routes) override;
  base::Error SendResponse(protocol::Response& res) override;
  // SendResponse through WriteResponse with `options` (response.h): the head
  // alone, keys recognised in any letter case.
  base::Error SendResponse(protocol::Response& res, const WriteOptions& options);
  // Writes `res`, whose Stream is set, as it is produced, through
  // WriteStreamedResponse with `options` (response.h); without an output
  // stream the outcome's writeErr is "http: server has no output stream".
  StreamOutcome SendStreamedResponse(protocol::Response& res, const StreamOptions& options);
  // Writes the interim response "HTTP/1.1 100 Continue" (no header fields),
  // which tells a client that sent "Expect: 100-continue" to send its body.
  // Returns the write error unchanged, or "http: server has no output stream".
  base::Error SendContinue();
  // Reads on from `req` through a buffer of 4096 bytes over it.
  void SetReqRespStream(std::shared_ptr<base::InputStream> req,
                        std::shared_ptr<base::OutputStream> res) override;

  // Optional limits for servers that face less trusted peers; 0 (the
  // default) means no limit. A request line plus header block longer than
  // `maxHeaderBytes` fails ReceiveRequest with an error of kind
  // kHeaderTooLarge whose message starts "http: request header block too
  // large". A body longer than `maxBodyBytes` fails with kind kBodyTooLarge
  // and a message starting "http: request body too large": at ReceiveRequest
  // when the declared Content-Length is larger, else from the body's Read
  // once the limit is passed. A chunk-size line or the trailer block of a
  // chunked body longer than `maxHeaderBytes` fails the body's Read the same
  // way (kind kBodyTooLarge: the body is what could not be read).
  void SetLimits(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

 private:
  std::size_t maxHeaderBytes_ = 0;
  std::size_t maxBodyBytes_ = 0;
  // Reads the request stream; null without one.
  std::shared_ptr<BufferedReader> reader_;
  std::shared_ptr<base::OutputStream> resStream_;
  // Router-route handle (its index in the router) to the caller's Route.
  std::unique_ptr<std::map<std::size_t, protocol::Route*>> routeMap_;
  std::unique_ptr<Router> muxRouter_;
  // Skips the rest of the last body handed out; returns the error that
  // leaves the stream position unknown, for good.
  base::Error skipLastBody();
  // The request handed out for what parsed_ holds, its route matched.
  std::shared_ptr<protocol::Request> handOut();
  // A request filled from parsed_, in the last one handed out when nobody
  // holds that any more.
  std::shared_ptr<protocol::Request> newRequest();
  ParsedRequest& parsed();
  // The request being read, kept with its storage from one request to the
  // next.
  std::unique_ptr<ParsedRequest> parsed_;
  std::shared_ptr<protocol::Request> lastRequest_;
  // The body of the last request handed out; whatever its reader left unread
  // is skipped before the next request is read.
  std::shared_ptr<base::InputStream> lastBody_;
  // Set once a body failed to read; returned by every later ReceiveRequest.
  base::Error brokenBy_;
};

// A new server over `req` and `res`, without routes; as the constructors of
// serverHTTP, a BufferedReader of at least 4096 bytes is read through.
std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<base::InputStream> req,
                                            std::shared_ptr<base::OutputStream> res);
std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<BufferedReader> req,
                                            std::shared_ptr<base::OutputStream> res);
std::shared_ptr<protocol::Server> GetServer(std::nullptr_t,
                                            std::shared_ptr<base::OutputStream> res);

// A stateless factory around GetServer.
class ServerHTTPFactory {
 public:
  std::shared_ptr<protocol::Server> GetServer(std::shared_ptr<base::InputStream> req,
                                              std::shared_ptr<base::OutputStream> res) const {
    return http::GetServer(std::move(req), std::move(res));
  }
};

}  // namespace http
