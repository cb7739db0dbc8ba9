#include "vesh/serve/harness.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/request_reader.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/serve/internal/exception_text.h"

namespace serve {
namespace {

// Bytes held in memory, handed out at most `maxRead` at a time.
class PiecewiseInput : public base::InputStream {
 public:
  PiecewiseInput(std::string bytes, std::size_t maxRead)
      : bytes_(std::move(bytes)), maxRead_(maxRead) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    return bytes_.Read(buf.first(std::min(buf.size(), maxRead_)));
  }

 private:
  base::StringInputStream bytes_;
  std::size_t maxRead_;
};

// The methods of the requests in `wire`, in order, as far as they parse:
// the client needs them to know which responses have no body.
std::vector<std::string> requestMethods(const std::string& wire) {
  auto in =
      std::make_shared<http::BufferedReader>(std::make_shared<base::StringInputStream>(wire), 4096);
  std::vector<std::string> methods;
  for (;;) {
    // As the loop reads: a request it refuses but whose end is known (a bad
    // target) is answered and reading goes on.
    auto [req, err] = http::ReadRequestHead(in, {});
    if (err) return methods;
    methods.push_back(std::move(req.method));
    if (http::DiscardBody(*req.body)) return methods;
  }
}

// "HTTP/1.1 404 Not Found" gives 404.
bool parseStatusLine(std::string_view line, protocol::ResponseStatus& status) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  return ec == std::errc() && end == code.data() + code.size();
}

base::Error parseHead(std::string_view head, ClientResponse& r) {
  std::size_t lineEnd = head.find("\r\n");
  if (!parseStatusLine(head.substr(0, lineEnd), r.Status)) {
    return base::Error("harness: bad status line \"" + std::string(head.substr(0, lineEnd)) + "\"");
  }
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Error("harness: bad header line \"" + std::string(line) + "\"");
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    r.Headers[std::string(line.substr(0, colon))].emplace_back(value);
  }
  return {};
}

// Reads the responses in `wire`; the i-th final response answers a request
// whose method is methods[i] (when known).
base::Error parseResponses(std::string_view wire, const std::vector<std::string>& methods,
                           std::vector<ClientResponse>& out) {
  std::vector<protocol::ResponseStatus> interim;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::size_t headEnd = wire.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return base::Error("harness: truncated header block");
    ClientResponse r;
    if (base::Error err = parseHead(wire.substr(pos, headEnd + 2 - pos), r)) return err;
    pos = headEnd + 4;
    if (r.Status >= 100 && r.Status < 200) {
      interim.push_back(r.Status);
      continue;
    }
    r.Interim = std::exchange(interim, {});
    const bool head = out.size() < methods.size() && methods[out.size()] == "HEAD";
    if (!head && r.Status != protocol::StatusNoContent && r.Status != protocol::StatusNotModified) {
      const std::string length = r.Header("Content-Length");
      std::size_t n = wire.size() - pos;  // without a length the body ends with the stream
      if (!length.empty()) {
        const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        if (ec != std::errc() || end != length.data() + length.size() || n > wire.size() - pos) {
          return base::Error("harness: body shorter than Content-Length " + length);
        }
      }
      r.Body = std::string(wire.substr(pos, n));
      pos += n;
    }
    // A client reads nothing after a response that closes, as it reads no
    // body after HEAD: the final answer to a request the loop could not
    // read may carry a body that the HEAD it answers did not ask for.
    const bool closes = http::HasToken(r.Header("Connection"), "close");
    out.push_back(std::move(r));
    if (closes) return {};
  }
  if (!interim.empty()) return base::Error("harness: interim response without a final one");
  return {};
}

}  // namespace

std::string ClientResponse::Header(std::string_view key) const {
  for (const auto& [k, values] : Headers) {
    if (base::EqualsIgnoreCase(k, key) && !values.empty()) return values.front();
  }
  return "";
}

Harness::Harness(std::vector<protocol::Route*> routes, ServeOptions options)
    : routes_(std::move(routes)), options_(std::move(options)) {}

Harness::Harness(const PluginSetup& setup, std::string_view configJson)
    : routes_(setup.Routes), options_(setup.Options) {
  if (!options_.VersionReport) {
    options_.VersionReport = [info = setup.Info] { return VersionReport(info); };
  }
  if (!options_.Handshake) options_.Handshake = HandshakeInfo{setup.Info.Name, setup.Info.Version};
  if (!setup.Configure) return;
  try {
    startError_ = setup.Configure(configJson);
  } catch (...) {
    startError_ = base::Error("harness: Configure stopped by " + internal::currentExceptionText());
  }
}

base::Result<ClientResponse> Harness::Do(std::string_view method, std::string_view target,
                                         std::string_view body, const protocol::Headers& headers) {
  std::string wire =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: harness\r\n";
  for (const auto& [key, values] : headers) {
    for (const std::string& v : values) wire += key + ": " + v + "\r\n";
  }
  if (!body.empty()) wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  wire += "\r\n";
  wire += body;
  if (startError_) return {{}, startError_};
  Exchange ex = Send(std::move(wire));
  if (!ex.Responses.empty()) return {std::move(ex.Responses.front()), {}};
  if (ex.ServeError) return {{}, ex.ServeError};
  if (ex.WireError) return {{}, ex.WireError};
  return {{}, base::Error("harness: no response")};
}

Exchange Harness::Send(std::string wire) {
  Exchange ex;
  if (startError_) {
    ex.ServeError = startError_;
    return ex;
  }
  const std::vector<std::string> methods = requestMethods(wire);
  auto out = std::make_shared<base::StringOutputStream>();
  std::shared_ptr<base::InputStream> in;
  if (maxRead_ != 0) {
    in = std::make_shared<PiecewiseInput>(std::move(wire), maxRead_);
  } else {
    in = std::make_shared<base::StringInputStream>(std::move(wire));
  }
  std::optional<http::serverHTTP> server;
  if (bufferBytes_ != 0) {
    // As ServeStdio reads: through a buffer of its own, which the server
    // keeps when it is large enough.
    server.emplace(std::make_shared<http::BufferedReader>(std::move(in), bufferBytes_), out);
  } else {
    server.emplace(std::move(in), out);
  }
  ex.ServeError = Serve(*server, routes_, options_);
  ex.Wire = out->data();
  ex.WireError = parseResponses(ex.Wire, methods, ex.Responses);
  return ex;
}

}  // namespace serve
