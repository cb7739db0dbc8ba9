// A plugin for the process tests and benchmarks of the loop's workers.
//
//   workers-plugin [config.json]
//
// The configuration file may hold "workers", "maxInFlight" and
// "maxHeldBytes" (ServeOptions; default 0, 0 and 16 MiB). Routes, all
// parallel but /echo:
//   GET /sleep/{ms}  sleeps, or answers 499/503/504 once its token is requested
//   GET /spin/{n}    n rounds of a hash on the CPU, answers the result
//   GET /big/{kib}   answers kib KiB
//   GET /hold        waits for its stop token (at most 60 s), answers 499 or 503
//   POST /echo       (serial) its body back
#include <chrono>
#include <cstdint>
#include <string>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/json_body.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

using protocol::Concurrency;

serve::HandlerResult sleepFor(protocol::Request& req) {
  const std::chrono::milliseconds ms(std::stoul(req.PathParams->at("ms")));
  if (base::Error err = serve::SleepFor(req, ms)) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, "slept");
}

serve::HandlerResult spin(protocol::Request& req) {
  const std::uint64_t rounds = std::stoull(req.PathParams->at("n"));
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the round numbers
  for (std::uint64_t i = 0; i < rounds; ++i) h = (h ^ (i & 0xFF)) * 1099511628211ull;
  return serve::TextResponse(protocol::Ok, std::to_string(h));
}

serve::HandlerResult big(protocol::Request& req) {
  const std::size_t kib = std::stoul(req.PathParams->at("kib"));
  return serve::TextResponse(protocol::Ok, std::string(kib * 1024, 'b'));
}

serve::HandlerResult hold(protocol::Request& req) {
  if (base::Error err = serve::SleepFor(req, std::chrono::seconds(60))) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, "never stopped");
}

serve::HandlerResult echo(protocol::Request& req) {
  auto [body, err] = base::ReadAll(*req.Body);
  if (err) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, std::move(body));
}

}  // namespace

int main(int argc, char** argv) {
  const protocol::RouteOptions parallel{.Mode = Concurrency::kParallel};
  protocol::Route sleepRoute{"GET /sleep/{ms:[0-9]{1,9}}", sleepFor, parallel};
  protocol::Route spinRoute{"GET /spin/{n:[0-9]{1,12}}", spin, parallel};
  protocol::Route bigRoute{"GET /big/{kib:[0-9]{1,6}}", big, parallel};
  protocol::Route holdRoute{"GET /hold", hold, parallel};
  protocol::Route echoRoute{"POST /echo", echo};
  serve::PluginSetup setup;
  setup.Info = {"workers-plugin", "1.0.0"};
  setup.Routes = {&sleepRoute, &spinRoute, &bigRoute, &holdRoute, &echoRoute};
  setup.Configure = [&setup](std::string_view configJson) {
    std::int64_t workers = 0;
    std::int64_t maxInFlight = 0;
    std::int64_t maxHeld = static_cast<std::int64_t>(setup.Options.MaxHeldBytes);
    serve::JsonObject own;
    own.Int("workers", &workers).Range(0, 256);
    own.Int("maxInFlight", &maxInFlight).Range(0, 1'000'000);
    own.Int("maxHeldBytes", &maxHeld).Range(0, std::int64_t{1} << 40);
    own.AllowOtherMembers();
    if (base::Error err = serve::DecodeJsonObject(configJson, own)) return err;
    setup.Options.Workers = static_cast<std::size_t>(workers);
    setup.Options.MaxInFlight = static_cast<std::size_t>(maxInFlight);
    setup.Options.MaxHeldBytes = static_cast<std::size_t>(maxHeld);
    return base::Error();
  };
  return serve::RunPlugin(argc, argv, setup);
}
