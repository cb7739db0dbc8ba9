// An example plugin that answers requests, started by serve::RunPlugin
// (configuration from argument 1, the process logger on standard error, the
// serving loop over the standard streams).
//
//   echo-plugin [config.json]
//
// Routes: /echo/{id} (any method) sends the body back with the id in
// "X-Echo-Id"; GET /items/{id:[0-9]+} answers a small JSON record; /noisy
// prints to standard output on purpose (the loop keeps that off the protocol
// stream); /fail answers with the error form; /throw throws, which the loop
// answers with 500 and logs; GET /sleep/{ms} sleeps that long, or less when
// its stop token comes first (its deadline passes, "Vesh-Timeout: 200"), and
// answers 200 with the milliseconds slept; POST /checksum reads its body as
// it arrives (a streaming route: any size, in constant memory) and answers
// {"bytes":N,"crc32":C}, the CRC-32 that zlib and Python's zlib.crc32 compute;
// GET /events/{count}?every={ms} streams `count` events, one JSON line each
// ({"event":1,"of":3}) sent as it happens, `ms` apart (default 100), and with
// "&fail={n}" fails after event n (a client that sent "TE: trailers" gets the
// error as a trailer; any other sees the answer cut short); POST /echo-stream
// sends its upload back while it arrives (chunked, full duplex). Built in:
// /health and /version.
//
// Its configuration file may hold "workers" (0 to 64, default 0): threads
// that run /sleep/{ms}, the one parallel route, beside each other, so that
// several pipelined sleeps take the time of one (see the serving loop's
// Workers).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/headers.h"
#include "vesh/serve/json_body.h"
#include "vesh/serve/json_response.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/query.h"
#include "vesh/serve/responses.h"

namespace {

serve::HandlerResult echo(protocol::Request& req) {
  // The loop hands over the body already read into memory.
  auto [body, err] = base::ReadAll(*req.Body);
  if (err) return {nullptr, err};
  // Looked at in place: the response copies the type once, into its own header.
  const std::vector<std::string>* types = req.Headers.FindValues("Content-Type");
  const std::string_view type =
      types != nullptr && !types->empty() ? std::string_view(types->front()) : std::string_view();
  auto res = serve::TextResponse(protocol::Ok, std::move(body),
                                 type.empty() ? "application/octet-stream" : type);
  const std::string& id = req.PathParams->at("id");
  res.value->Headers.SetKeyValue("X-Echo-Id", id);
  logger::Get().Debug(req.TransactionID, "echoed for %s", {id});
  return res;
}

serve::HandlerResult item(protocol::Request& req) {
  const std::string& id = req.PathParams->at("id");
  serve::JsonResponse json;
  // The pattern lets digits only through, so the id is a JSON number.
  json.StartObject().Key("id").RawValue(id).Key("name").String("item " + id).EndObject();
  return json.Done();
}

serve::HandlerResult noisy(protocol::Request&) {
  std::printf("stray printf from /noisy\n");
  std::cout << "stray std::cout from /noisy" << std::endl;
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "stray write(1) from /noisy\n", 27);
  return serve::TextResponse(protocol::Ok, "quiet");
}

serve::HandlerResult fail(protocol::Request&) {
  return {nullptr, base::Error("echo-plugin: asked to fail")};
}

serve::HandlerResult throwing(protocol::Request&) {
  throw std::runtime_error("echo-plugin: asked to throw");
}

serve::HandlerResult sleepFor(protocol::Request& req) {
  // The pattern keeps the number within an unsigned long.
  const std::chrono::milliseconds ms(std::stoul(req.PathParams->at("ms")));
  // Stopped early, it answers 504, 503 or 499 by the reason (serve/lifecycle.h).
  if (base::Error err = serve::SleepFor(req, ms)) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, std::to_string(ms.count()));
}

// CRC-32 (the polynomial of zlib, Ethernet and PNG), a byte at a time.
class Crc32 {
 public:
  void Add(std::span<const char> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    for (const char b : bytes)
      crc_ = table[(crc_ ^ static_cast<unsigned char>(b)) & 0xFF] ^ (crc_ >> 8);
  }
  std::uint32_t Value() const { return ~crc_; }

 private:
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

// README: checksum
serve::HandlerResult checksum(protocol::Request& req) {
  Crc32 crc;
  std::uint64_t bytes = 0;
  char buf[64 * 1024];
  for (;;) {
    auto [n, err] = req.Body->Read(buf);
    crc.Add(std::span<const char>(buf, n));
    bytes += n;
    if (err.IsEndOfInput()) break;
    if (err) return serve::ErrorResponse(err);  // 413, 400, 504 ... by its kind
  }
  serve::JsonResponse json;
  json.StartObject().Key("bytes").Uint(bytes).Key("crc32").Uint(crc.Value()).EndObject();
  return json.Done();
}
// README: end

// README: echo-stream
// Sends the upload back while it arrives: the answer's body is the request's
// body stream, read a part at a time as the loop sends it. The route is
// FullDuplex, so its answer may start before the upload has ended.
serve::HandlerResult echoStream(protocol::Request& req) {
  std::string type = serve::Header(req.Headers, "Content-Type");
  if (type.empty()) type = "application/octet-stream";
  return serve::PipeResponse(protocol::Ok, type, req.Body);
}
// README: end

// README: events
serve::HandlerResult events(protocol::Request& req) {
  const std::int64_t count = std::stoll(req.PathParams->at("count"));
  auto [query, err] = serve::QueryParams(req);
  if (err) return serve::ErrorResponse(err);
  auto [every, everyErr] = serve::QueryInt(query, "every", 100, 0, 60'000);
  if (everyErr) return serve::ErrorResponse(everyErr);
  auto [failAfter, failErr] = serve::QueryInt(query, "fail", 0, 1, count);
  if (failErr) return serve::ErrorResponse(failErr);
  // The producer runs after this handler has returned, while the loop still
  // holds the request: it may wait on the request's stop token.
  return serve::StreamResponse(
      protocol::Ok, "application/x-ndjson",
      [&req, count, every, failAfter](base::OutputStream& out) -> base::Error {
        for (std::int64_t i = 1; i <= count; ++i) {
          if (i > 1) {
            if (base::Error err = serve::SleepFor(req, std::chrono::milliseconds(every))) {
              return err;
            }
          }
          const std::string line =
              "{\"event\":" + std::to_string(i) + ",\"of\":" + std::to_string(count) + "}\n";
          if (base::Error err = out.Write(line)) return err;
          if (i == failAfter) return base::Error("echo-plugin: events failed on purpose");
        }
        return {};
      });
}
// README: end

}  // namespace

int main(int argc, char** argv) {
  protocol::Route echoRoute{"/echo/{id}", echo};
  protocol::Route itemRoute{"GET /items/{id:[0-9]+}", item};
  protocol::Route noisyRoute{"/noisy", noisy};
  protocol::Route failRoute{"/fail", fail};
  protocol::Route throwRoute{"/throw", throwing};
  // Sleeps commute: with workers they run beside each other.
  protocol::Route sleepRoute{
      "GET /sleep/{ms:[0-9]{1,9}}", sleepFor, {.Mode = protocol::Concurrency::kParallel}};
  // README: checksum-route
  protocol::Route checksumRoute{"POST /checksum", checksum, {.StreamBody = true}};
  // README: end
  protocol::Route eventsRoute{"GET /events/{count:[0-9]{1,9}}", events};
  // README: echo-stream-route
  protocol::Route echoStreamRoute{
      "POST /echo-stream", echoStream, {.StreamBody = true, .FullDuplex = true}};
  // README: end
  serve::PluginSetup setup;
  setup.Info = {"echo-plugin", "1.0.0"};
  setup.Routes = {&echoRoute,  &itemRoute,   &noisyRoute,    &failRoute,      &throwRoute,
                  &sleepRoute, &eventsRoute, &checksumRoute, &echoStreamRoute};
  setup.Options.HealthRoute = true;
  setup.Configure = [&setup](std::string_view configJson) {
    std::int64_t workers = 0;
    serve::JsonObject own;
    own.Int("workers", &workers).Range(0, 64).AllowOtherMembers();
    if (base::Error err = serve::DecodeJsonObject(configJson, own)) return err;
    setup.Options.Workers = static_cast<std::size_t>(workers);
    return base::Error();
  };
  return serve::RunPlugin(argc, argv, setup);
}
