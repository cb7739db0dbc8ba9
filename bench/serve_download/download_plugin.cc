// The plugin side of the download benchmark (serve_download.py), on
// serve::RunPlugin as any plugin:
//   GET /download/{bytes}  that many bytes "x", pushed in 64 KiB writes
//                          (chunked; "?length=1": with Content-Length)
//   GET /tick/{count}      `count` lines "<steady_clock ns>\n", 1 ms apart,
//                          each written as it happens
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/query.h"
#include "vesh/serve/responses.h"

namespace {

// Serves two streaming routes that generate their bodies on the fly. Each handler parses its path
// parameter and returns a response holding a callback, which writes the body piece by piece to the
// stream it is given. An error from a write or a pause ends the callback early and is passed on as
// its result. This constant is the largest piece a download writes at once.
constexpr std::size_t kPart = 64 * 1024;

serve::HandlerResult download(protocol::Request& req) {
  // The route admits 1 to 15 digits, so stoull can neither fail to parse nor overflow 64 bits.
  const std::uint64_t bytes = std::stoull(req.PathParams->at("bytes"));
  auto [query, err] = serve::QueryParams(req);
  if (err) return serve::ErrorResponse(err);
  const std::optional<std::uint64_t> length =
      serve::QueryValue(query, "length") == "1" ? std::optional(bytes) : std::nullopt;
  return serve::StreamResponse(
      protocol::Ok, "application/octet-stream",
      [bytes](base::OutputStream& out) -> base::Error {
        // Built on the first call and only read afterwards, so later downloads don't pay for
        // filling it.
        static const std::string xs(kPart, 'x');
        for (std::uint64_t left = bytes; left > 0;) {
          // For 150000 bytes the writes are 65536, 65536 and 18928; for 0 the loop never runs and
          // the body is empty.
          const std::size_t n = left < kPart ? static_cast<std::size_t>(left) : kPart;
          if (base::Error err = out.Write(std::string_view(xs).substr(0, n))) return err;
          left -= n;
        }
        return {};
      },
      length);
}

serve::HandlerResult tick(protocol::Request& req) {
  const std::uint64_t count = std::stoull(req.PathParams->at("count"));
  // The callback holds req by reference for SleepFor, so the request must outlive the streaming;
  // count is copied.
  return serve::StreamResponse(
      protocol::Ok, "text/plain", [&req, count](base::OutputStream& out) -> base::Error {
        for (std::uint64_t i = 0; i < count; ++i) {
          // Pauses fall only between lines: 3 lines take 2 pauses.
          if (i > 0) {
            if (base::Error err = serve::SleepFor(req, std::chrono::milliseconds(1))) return err;
          }
          // Read after the pause and just before the write, so the stamp does not include the
          // wait.
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          const std::string line =
              std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
              "\n";
          if (base::Error err = out.Write(line)) return err;
        }
        return {};
      });
}

}  // namespace

int main(int argc, char** argv) {
  // The setup keeps pointers to these locals, which stay alive until RunPlugin returns.
  protocol::Route downloadRoute{"GET /download/{bytes:[0-9]{1,15}}", download};
  protocol::Route tickRoute{"GET /tick/{count:[0-9]{1,9}}", tick};
  serve::PluginSetup setup;
  setup.Info = {"download-plugin", "1.0.0"};
  setup.Routes = {&downloadRoute, &tickRoute};
  return serve::RunPlugin(argc, argv, setup);
}
