// Feeds arbitrary bytes to the serving loop (through the in-memory harness)
// with routes that name methods, share a template, throw, answer with
// headers in odd letter cases, and stream their body (reading part of it, or
// echoing it in full duplex). Whatever comes in, what goes out must read as
// a sequence of well-framed responses, one per request answered; any crash,
// leak, hang or undefined behaviour is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"

namespace {

// Every template is plain: each Send serves over a fresh route table, and a
// variable with a pattern of its own would cost an RE2 compile per input
// (patterns are fuzzed by http_router_fuzz).
serve::Harness& harness() {
  static protocol::Route get{"GET /kv/{key}", [](protocol::Request& req) {
                               auto res =
                                   serve::TextResponse(protocol::Ok, req.PathParams->at("key"));
                               res.value->Headers.SetKeyValue("content-type", "text/x-key");
                               return res;
                             }};
  static protocol::Route put{"PUT,POST /kv/{key}", [](protocol::Request& req) {
                               return serve::TextResponse(protocol::StatusCreated,
                                                          base::ReadAll(*req.Body).value);
                             }};
  static protocol::Route thrower{"/throw/{n}", [](protocol::Request& req) -> serve::HandlerResult {
                                   throw std::runtime_error(req.PathParams->at("n"));
                                 }};
  static protocol::Route empty{"DELETE /kv/{key}", [](protocol::Request&) {
                                 return serve::EmptyResponse(protocol::StatusNoContent);
                               }};
  static protocol::Route partial{"POST /stream/part",
                                 [](protocol::Request& req) {
                                   char buf[5];
                                   auto [n, err] = req.Body->Read(buf);
                                   return serve::TextResponse(protocol::Ok, std::string(buf, n));
                                 },
                                 {.MaxBodyBytes = 64, .StreamBody = true}};
  static protocol::Route duplex{"POST /stream/echo",
                                [](protocol::Request& req) -> serve::HandlerResult {
                                  auto res = std::make_shared<protocol::Response>();
                                  res->Status = protocol::Ok;
                                  res->Body = req.Body;
                                  return {res, {}};
                                },
                                {.StreamBody = true, .FullDuplex = true}};
  static serve::Harness h = [] {
    serve::ServeOptions options;
    options.MaxHeaderBytes = 2048;
    options.MaxBodyBytes = 4096;
    options.HealthRoute = true;
    options.MaxDrainBytes = 256;
    options.StopOnSigterm = false;
    return serve::Harness({&get, &put, &thrower, &empty, &partial, &duplex}, options);
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const serve::Exchange ex = harness().Send(std::string(reinterpret_cast<const char*>(data), size));
  harness().ClearLogs();  // the throws' entries, which would pile up over a run
  if (ex.WireError) std::abort();
  for (const serve::ClientResponse& r : ex.Responses) {
    if (r.Status < 100 || r.Status > 999) std::abort();
    // Only the final answer before the loop ends closes the stream.
    if (r.Header("Connection") == "close" && &r != &ex.Responses.back()) std::abort();
  }
  return 0;
}
