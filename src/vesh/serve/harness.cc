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

// Decodes the chunked body at `pos` into r.Body and its trailer fields
// into r.Trailers; returns where the message ends. Chunk extensions are
// not expected from the loop and count as a bad size line.
base::Result<std::size_t> readChunked(std::string_view wire, std::size_t pos, ClientResponse& r) {
  const base::Error cut("harness: chunked body cut short");
  for (;;) {
    const std::size_t lineEnd = wire.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return {0, cut};
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(wire.data() + pos, wire.data() + lineEnd, size, 16);
    if (ec != std::errc() || end != wire.data() + lineEnd) {
      return {0, base::Error("harness: bad chunk size line")};
    }
    pos = lineEnd + 2;
    if (size == 0) break;
    if (size > wire.size() - pos || wire.substr(pos + size, 2) != "\r\n") return {0, cut};
    r.Body.append(wire.substr(pos, size));
    pos += size + 2;
  }
  const std::size_t trailerEnd = wire.substr(pos, 2) == "\r\n" ? pos : wire.find("\r\n\r\n", pos);
  if (trailerEnd == std::string_view::npos) return {0, cut};
  if (trailerEnd > pos) {
    ClientResponse fields;  // the trailer block read as a head with no status line
    const std::string block =
        "HTTP/1.1 200 \r\n" + std::string(wire.substr(pos, trailerEnd + 2 - pos));
    if (base::Error err = parseHead(block, fields)) return {0, err};
    r.Trailers = std::move(fields.Headers);
    return {trailerEnd + 4, {}};
  }
  return {trailerEnd + 2, {}};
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
    const bool bodyless =
        head || r.Status == protocol::StatusNoContent || r.Status == protocol::StatusNotModified;
    if (!bodyless && http::HasToken(r.Header("Transfer-Encoding"), "chunked")) {
      auto [end, err] = readChunked(wire, pos, r);
      if (err) return err;
      pos = end;
    } else if (!bodyless) {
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
