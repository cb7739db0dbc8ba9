// A plugin for the process tests of streamed request bodies
// (stream_process_test.py): real pipes, bodies larger than a pipe holds,
// and the plugin's peak memory.
//
// Routes, each taking its body as a stream:
//   POST /read/{how}/{size}: reads all of the body ("all"), half of `size`
//     bytes ("half") or nothing ("none"), and answers "<bytes read>
//     <CRC-32 of them, as zlib computes it>", after an INFO entry "reading
//     <how>";
//   POST /deny: answers 401 without reading its body.
// Bodies that a handler leaves are drained up to 2 GiB, so that serving goes
// on after the largest the tests send.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

serve::HandlerResult readSome(protocol::Request& req) {
  const std::string& how = req.PathParams->at("how");
  logger::Get().Info(req.TransactionID, "reading %s", {how});
  std::uint64_t want = UINT64_MAX;
  if (how == "half") want = std::stoull(req.PathParams->at("size")) / 2;
  if (how == "none") want = 0;
  std::vector<char> buf(64 * 1024);
  std::uint64_t got = 0;
  uLong crc = crc32(0, nullptr, 0);
  while (got < want) {
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - got));
    auto [n, err] = req.Body->Read(std::span<char>(buf.data(), room));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    got += n;
    if (err.IsEndOfInput()) break;
    if (err) return serve::ErrorResponse(err);
  }
  return serve::TextResponse(protocol::Ok, std::to_string(got) + " " + std::to_string(crc));
}

serve::HandlerResult deny(protocol::Request&) {
  return serve::TextResponse(protocol::StatusUnauthorized, "no");
}

}  // namespace

int main(int argc, char** argv) {
  protocol::Route readRoute{"POST /read/{how}/{size:[0-9]+}", readSome, {.StreamBody = true}};
  protocol::Route denyRoute{"POST /deny", deny, {.StreamBody = true}};
  serve::PluginSetup setup;
  setup.Info = {"stream-plugin", "1.0.0"};
  setup.Routes = {&readRoute, &denyRoute};
  setup.Options.MaxDrainBytes = std::size_t{2} << 30;
  return serve::RunPlugin(argc, argv, setup);
}
