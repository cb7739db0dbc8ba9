// Feeds arbitrary bytes to serverHTTP::ReceiveRequest as a stream of
// requests, read with their bodies, through routes, in pieces of varying
// size. Any crash, leak, hang or undefined behaviour is a bug, and so is a
// chunked body read in full whose trailer, as llhttp reads the same bytes,
// holds a field of the header section only (such bodies fail).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <llhttp.h>

#include "fuzz_check.h"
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

// One request as llhttp reads it.
struct RefRequest {
  std::string method, url, body;
  std::string headerOnlyTrailer;  // the first trailer field of the header section only
};

struct RefState {
  std::vector<RefRequest> done;
  RefRequest current;
  std::string field;
  bool inTrailer = false;
};

RefState& ref(llhttp_t* p) { return *static_cast<RefState*>(p->data); }

// The requests llhttp reads from `wire` up to its first error.
std::vector<RefRequest> llhttpRequests(std::string_view wire) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* p) {
    ref(p).current = {};
    ref(p).inTrailer = false;
    return 0;
  };
  settings.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
    ref(p).current.url.append(at, n);
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
    ref(p).field.append(at, n);
    return 0;
  };
  settings.on_header_field_complete = [](llhttp_t* p) {
    RefState& s = ref(p);
    if (s.inTrailer && s.current.headerOnlyTrailer.empty() && HeaderOnlyField(s.field)) {
      s.current.headerOnlyTrailer = s.field;
    }
    s.field.clear();
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* p) {
    ref(p).inTrailer = true;
    ref(p).current.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p)));
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    ref(p).current.body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    ref(p).done.push_back(ref(p).current);
    return 0;
  };
  RefState state;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  llhttp_set_lenient_keep_alive(&parser, 1);  // our streams carry any number of requests
  parser.data = &state;
  llhttp_execute(&parser, wire.data(), wire.size());
  return std::move(state.done);
}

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

  // Our i-th request is llhttp's i-th while every request so far was read
  // whole and alike by both; the trailer rule is checked on those.
  const std::vector<RefRequest> reference =
      readBodies ? llhttpRequests(wire) : std::vector<RefRequest>();
  std::size_t compared = 0;
  bool aligned = readBodies;

  // Every call consumes input, ends it or repeats the error of a body that
  // failed; the bound only guards the harness.
  std::string lastErr;
  for (int i = 0; i < 100000; ++i) {
    auto [req, err] = server.ReceiveRequest();
    if (err.IsEndOfInput()) break;
    if (err) {
      aligned = false;
      if (err.message() == lastErr) break;  // nothing more will be read
      lastErr = err.message();
      continue;
    }
    lastErr.clear();
    FUZZ_CHECK(req->Route == nullptr || req->PathParams);
    if (!readBodies) continue;
    auto [body, bodyErr] = base::ReadAll(*req->Body);
    if (bodyErr) {
      // The rest of a failed body must never be read as a request.
      FUZZ_CHECK(server.ReceiveRequest().err.message() == bodyErr.message());
      break;
    }
    if (aligned && compared < reference.size()) {
      const RefRequest& r = reference[compared++];
      aligned = r.method == req->Method && r.url == req->Path && r.body == body;
      if (aligned && !r.headerOnlyTrailer.empty()) {
        std::fprintf(stderr, "accepted a trailer holding %s\n", r.headerOnlyTrailer.c_str());
      }
      FUZZ_CHECK(!aligned || r.headerOnlyTrailer.empty());
    }
  }
  return 0;
}
