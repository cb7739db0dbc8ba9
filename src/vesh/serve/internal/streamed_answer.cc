/*
 * Prepares a response whose Stream is set for its client. TakesStream and AcceptsTrailers read
 * from the request what the client can take. GuardStream wraps the source of the bytes, and
 * BufferStream runs that source into a BoundedBuffer and turns the result into an ordinary
 * in-memory response. In both, a producer goes before a Body. BufferStream catches nothing itself,
 * so GuardStream has to come first if a throw is to come back as an error.
 */
#include "vesh/serve/internal/streamed_answer.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/response.h"
#include "vesh/serve/internal/dispatch.h"

namespace serve::internal {
namespace {

// The part of a body stream read at a time while buffering.
constexpr std::size_t kReadPart = 64 * 1024;

base::Error overLimit(std::size_t limit) {
  return base::Error("serve: streamed answer too large to buffer (over " + std::to_string(limit) +
                     " bytes)");
}

// A producer's output, kept in memory up to a limit.
class BoundedBuffer : public base::OutputStream {
 public:
  explicit BoundedBuffer(std::size_t limit) : limit_(limit) {}
  base::Error Write(std::string_view bytes) override {
    // bytes_ never grows past limit_, so the subtraction cannot wrap, while a sum of the sizes
    // might. With a limit of 10 and 8 bytes held, 2 more fit; 3 are refused whole, with nothing
    // appended.
    if (limit_ != 0 && bytes.size() > limit_ - bytes_.size()) return overLimit(limit_);
    bytes_.append(bytes);
    return {};
  }
  std::string& bytes() { return bytes_; }

 private:
  const std::size_t limit_;
  std::string bytes_;
};

base::Error readBounded(base::InputStream& body, BoundedBuffer& into) {
  std::string part(kReadPart, '\0');
  for (;;) {
    auto [n, err] = body.Read(part);
    // The bytes are stored before the error is looked at, since one read may return the last bytes
    // together with the end of input.
    if (n > 0) {
      if (base::Error over = into.Write(std::string_view(part.data(), n))) return over;
    }
    if (err.IsEndOfInput()) return {};
    if (err) return err;
    // A stream that keeps returning nothing would otherwise hold this loop forever.
    if (n == 0) return base::Error("serve: response body stream returned no bytes and no error");
  }
}

// A body stream whose throws become read errors.
class GuardedStream : public base::InputStream {
 public:
  GuardedStream(std::shared_ptr<base::InputStream> in, const protocol::Request& req)
      : in_(std::move(in)), req_(req) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    try {
      return in_->Read(buf);
    } catch (...) {
      return {0, logThrown(req_, "response body")};
    }
  }

 private:
  std::shared_ptr<base::InputStream> in_;
  const protocol::Request& req_;
};

}  // namespace

bool TakesStream(const protocol::Request& req) {
  return std::string_view(req.Version) != "HTTP/1.0";
}

bool AcceptsTrailers(const protocol::Request& req) {
  // Walks all entries instead of looking up one key, so "te" counts as well, and each of its
  // values is tried.
  for (const auto& [key, values] : req.Headers) {
    if (!base::EqualsIgnoreCase(key, "TE")) continue;
    for (const std::string& v : values) {
      if (http::HasToken(v, "trailers")) return true;
    }
  }
  return false;
}

void GuardStream(protocol::Response& res, const protocol::Request& req) {
  if (res.Stream && res.Stream->Produce) {
    // The old producer moves into the lambda before the assignment replaces it. `req` is captured
    // by reference, so it has to live until the last call.
    res.Stream->Produce = [produce = std::move(res.Stream->Produce),
                           &req](base::OutputStream& out) -> base::Error {
      try {
        return produce(out);
      } catch (...) {
        return logThrown(req, "response producer");
      }
    };
  } else if (res.Body) {
    res.Body = std::make_shared<GuardedStream>(std::move(res.Body), req);
  }
}

base::Error BufferStream(protocol::Response& res, std::size_t limit) {
  BoundedBuffer buffer(limit);
  base::Error err;
  if (res.Stream->Produce) {
    err = res.Stream->Produce(buffer);
  } else if (res.Body) {
    err = readBounded(*res.Body, buffer);
  }
  // Up to here only the source was consumed: headers, Body and Stream change after the error and
  // length checks have passed.
  if (err) return err;
  const std::size_t size = buffer.bytes().size();
  // A declared length is checked against what really came: 5 declared and 4 produced is an error,
  // not a short answer.
  if (res.Stream->Length && *res.Stream->Length != size) {
    return base::Error("serve: streamed answer of " + std::to_string(size) + " bytes, " +
                       std::to_string(*res.Stream->Length) + " declared");
  }
  bool typed = false;
  for (const auto& entry : res.Headers)
    typed |= base::EqualsIgnoreCase(entry.first, "Content-Type");
  if (!typed) res.Headers.SetKeyValue("Content-Type", "application/octet-stream");
  res.Body = std::make_shared<base::StringInputStream>(std::move(buffer.bytes()));
  res.Stream.reset();
  return {};
}

}  // namespace serve::internal
