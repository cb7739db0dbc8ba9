// Feeds arbitrary bytes to serverHTTP::ReceiveRequest as a stream of
// requests, read with their bodies, through routes, in pieces of varying
// size. Any crash, leak, hang or undefined behaviour is a bug.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"

namespace {

// Hands out `data` in pieces of `piece` bytes.
class PieceStream : public base::InputStream {
 public:
  PieceStream(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (pos_ >= data_.size()) return {0, base::EndOfInput()};
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] == 0 ? 4096 : data[0];
  const bool limited = (data[1] & 1) != 0;
  const bool readBodies = (data[1] & 2) == 0;
  const std::string wire(reinterpret_cast<const char*>(data) + 2, size - 2);

  // One server for the whole run: compiling the routes for every input
  // would cost more than reading it. New streams drop the old read-ahead.
  static protocol::Route routes[] = {
      {"/items/{id}", nullptr},
      {"/a/{x:[0-9]{2,3}}/{rest:.*}", nullptr},
      {"/bad/{x", nullptr},
      {"/{any:(?:a|b)+}", nullptr},
  };
  static http::serverHTTP& server = []() -> http::serverHTTP& {
    static http::serverHTTP s(nullptr, nullptr);
    s.RegisterRoutes({&routes[0], &routes[1], &routes[2], &routes[3]});
    return s;
  }();
  server.SetReqRespStream(std::make_shared<PieceStream>(wire, piece),
                          std::make_shared<base::StringOutputStream>());
  server.SetLimits(limited ? 256 : 0, limited ? 1024 : 0);

  // Every call consumes input, ends it or repeats the error of a body that
  // failed; the bound only guards the harness.
  std::string lastErr;
  for (int i = 0; i < 100000; ++i) {
    auto [req, err] = server.ReceiveRequest();
    if (err.IsEndOfInput()) break;
    if (err) {
      if (err.message() == lastErr) break;  // nothing more will be read
      lastErr = err.message();
      continue;
    }
    lastErr.clear();
    if (req->Route != nullptr && !req->PathParams) __builtin_trap();
    if (!readBodies) continue;
    if (const base::Error bodyErr = base::ReadAll(*req->Body).err) {
      // The rest of a failed body must never be read as a request.
      if (server.ReceiveRequest().err.message() != bodyErr.message()) __builtin_trap();
      break;
    }
  }
  return 0;
}
