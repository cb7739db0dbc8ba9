// A plugin for the process tests of the serving loop (plugin_process_test.py):
// a handler that takes its time, so that a signal can arrive while it runs,
// and one whose work shows on standard error, so that a test can tell
// whether it ran.
//
// Routes: GET /slow/{ms}/{bytes} logs "sleeping", sleeps (deaf to its stop
// token), then answers that many bytes of "x"; GET /nap/{ms} logs
// "napping" and sleeps through serve::SleepFor, which its stop token cuts
// short; /note/{id} logs "handled <id>" and sends the body back. The
// environment variable SLOW_PLUGIN_GRACE_MS sets the shutdown grace.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

serve::HandlerResult slow(protocol::Request& req) {
  const auto ms = std::stoul(req.PathParams->at("ms"));
  const auto bytes = std::stoul(req.PathParams->at("bytes"));
  logger::Get().Info(req.TransactionID, "sleeping %d ms", {ms});
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return serve::TextResponse(protocol::Ok, std::string(bytes, 'x'), "text/plain");
}

serve::HandlerResult nap(protocol::Request& req) {
  const std::chrono::milliseconds ms(std::stoul(req.PathParams->at("ms")));
  logger::Get().Info(req.TransactionID, "napping %d ms", {ms.count()});
  if (base::Error err = serve::SleepFor(req, ms)) return {nullptr, err};
  return serve::TextResponse(protocol::Ok, "rested", "text/plain");
}

serve::HandlerResult note(protocol::Request& req) {
  logger::Get().Info(req.TransactionID, "handled %s", {req.PathParams->at("id")});
  return serve::TextResponse(protocol::Ok, base::ReadAll(*req.Body).value, "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  protocol::Route slowRoute{"GET /slow/{ms:[0-9]+}/{bytes:[0-9]+}", slow};
  protocol::Route napRoute{"GET /nap/{ms:[0-9]{1,9}}", nap};
  protocol::Route noteRoute{"/note/{id}", note};
  serve::PluginSetup setup;
  setup.Info = {"slow-plugin", "1.0.0"};
  setup.Routes = {&slowRoute, &napRoute, &noteRoute};
  if (const char* grace = std::getenv("SLOW_PLUGIN_GRACE_MS")) {
    setup.Options.ShutdownGrace = std::chrono::milliseconds(std::atoi(grace));
  }
  return serve::RunPlugin(argc, argv, setup);
}
