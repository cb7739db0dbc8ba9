// The plugin side of upload_throughput.py: POST /upload takes its body as a
// stream (RouteOptions::StreamBody), counts it as it arrives, drops it, and
// answers the count in decimal, as llhttp-echo-loop --stream does.
#include <cstdint>
#include <string>

#include "vesh/protocol/protocol.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

serve::HandlerResult upload(protocol::Request& req) {
  static char buf[64 * 1024];
  std::uint64_t count = 0;
  for (;;) {
    auto [n, err] = req.Body->Read(buf);
    count += n;
    if (err.IsEndOfInput()) break;
    if (err) return serve::ErrorResponse(err);
  }
  return serve::TextResponse(protocol::Ok, std::to_string(count), "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  protocol::Route uploadRoute{"POST /upload", upload, {.StreamBody = true}};
  serve::PluginSetup setup;
  setup.Info = {"upload-plugin", "1.0.0"};
  setup.Routes = {&uploadRoute};
  return serve::RunPlugin(argc, argv, setup);
}
