#pragma once

#include <initializer_list>
#include <memory>
#include <span>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace protocol {

// The abstract protocol server. A holder registers routes, then repeats
// ReceiveRequest, the matched route's handler and SendResponse. One thread at
// a time; nothing is locked.
class Server {
 public:
  virtual ~Server() = default;

  // Reads the next request and matches its path against the routes. Returns
  // the reader's error unchanged on failure: EndOfInput() when the input ends
  // before a request starts. A request that matches no route is no failure.
  virtual base::Result<std::shared_ptr<Request>> ReceiveRequest() = 0;
  // Adds a route per record, after all earlier ones. The records are the
  // caller's and must outlive the server. Bad templates never match; nothing
  // is reported.
  virtual void RegisterRoutes(std::span<Route* const> routes) = 0;
  void RegisterRoutes(std::initializer_list<Route*> routes) {
    RegisterRoutes(std::span<Route* const>(routes.begin(), routes.size()));
  }
  // Writes `res` as one HTTP/1.1 response message to the output stream.
  virtual base::Error SendResponse(Response& res) = 0;
  // Replaces both streams; routes stay.
  virtual void SetReqRespStream(std::shared_ptr<base::InputStream> req,
                                std::shared_ptr<base::OutputStream> res) = 0;
};

}  // namespace protocol
