#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/http1/http1.h"
#include "vesh/protocol/http/internal/streamed_head.h"
#include "vesh/protocol/http/response.h"

namespace http {
namespace {

// A pull body is read in parts of this size: one is held at a time, and a
// part this large passes a pipe in one gathered write.
constexpr std::size_t kPullPart = 64 * 1024;

std::string lengthMismatch(std::uint64_t declared, std::uint64_t actual) {
  return "http: ContentLength=" + std::to_string(declared) + " with Body length " +
         std::to_string(actual);
}

// The message is ours or the plugin's: a line end in it would end the
// trailer block early, and a value left blank would hide that there was an
// error at all.
std::string trailerValue(std::string_view message) {
  std::string value;
  for (const char c : message) value += http1::IsFieldValueByte(c) ? c : ' ';
  const std::size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos) return "http: streamed body failed";
  return value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
}

// The body's framing, one Write at a time: each Write goes out as one chunk
// (or, with a declared length, as it is) and is flushed, so that the client
// has it now. Records why the body stopped: the output's error, or its own
// (a stop, a length passed).
class BodyWriter : public base::OutputStream {
 public:
  BodyWriter(base::OutputStream& out, std::optional<std::uint64_t> length,
             const std::function<base::Error()>& stopped)
      : out_(out), length_(length), stopped_(stopped) {}
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  base::Error Write(std::string_view bytes) override {
    if (writeErr_) return writeErr_;
    if (bodyErr_) return bodyErr_;
    // An empty chunk would end the body.
    if (bytes.empty()) return {};
    if (stopped_) bodyErr_ = stopped_();
    if (bodyErr_) return bodyErr_;
    if (length_ && bytes.size() > *length_ - bytes_) {
      bodyErr_ = base::Error(lengthMismatch(*length_, bytes_ + bytes.size()));
      return bodyErr_;
    }
    writeErr_ = length_ ? out_.Write(bytes) : writeChunk(bytes);
    if (!writeErr_) writeErr_ = out_.Flush();
    if (writeErr_) return writeErr_;
    bytes_ += bytes.size();
    return {};
  }

  // "0\r\n\r\n" or, with `err`, "0\r\nOstrevan-Plugin-Error-Code: <message>\r\n\r\n".
  base::Error WriteLastChunk(const base::Error& err) {
    std::string last = "0\r\n";
    if (err) {
      last.append(internal::kErrorTrailerKey).append(": ").append(trailerValue(err.message()));
      last += "\r\n";
    }
    last += "\r\n";
    writeErr_ = out_.Write(last);
    if (!writeErr_) writeErr_ = out_.Flush();
    return writeErr_;
  }

  // The error that ended the body early, if any; a short body of declared
  // length counts once the producer is done.
  base::Error Finish(base::Error producerErr) {
    if (bodyErr_) return bodyErr_;
    if (producerErr) return producerErr;
    if (length_ && bytes_ != *length_) return base::Error(lengthMismatch(*length_, bytes_));
    return {};
  }

  const base::Error& writeErr() const { return writeErr_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  // "1a\r\n<26 bytes>\r\n", in one gathered write.
  base::Error writeChunk(std::string_view bytes) {
    char size[20];
    char* end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    const std::string_view parts[] = {std::string_view(size, end - size), bytes, "\r\n"};
    return out_.WriteV(parts);
  }

  base::OutputStream& out_;
  const std::optional<std::uint64_t> length_;
  const std::function<base::Error()>& stopped_;
  std::uint64_t bytes_ = 0;
  base::Error writeErr_;
  base::Error bodyErr_;
};

// Sends `body` as it reads, one part at a time.
base::Error pull(base::InputStream& body, BodyWriter& writer) {
  std::string part(kPullPart, '\0');
  for (;;) {
    auto [n, err] = body.Read(part);
    // The writer keeps the reason it refused a part, for Finish.
    if (n > 0 && writer.Write(std::string_view(part.data(), n))) return {};
    if (err.IsEndOfInput()) return {};
    if (err) return err;
    // A stream that neither delivers nor ends would spin here for ever.
    if (n == 0) return base::Error("http: response body stream returned no bytes and no error");
  }
}

}  // namespace

StreamOutcome WriteStreamedResponse(protocol::Response& res, base::OutputStream& out,
                                    const StreamOptions& options) {
  StreamOutcome outcome;
  std::string head;
  auto [hasBody, headErr] = internal::AppendStreamedHead(head, res, /*anyCaseKeys=*/true);
  if (headErr) {
    outcome.writeErr = std::move(headErr);
    return outcome;
  }
  outcome.writeErr = out.Write(head);
  if (!outcome.writeErr) outcome.writeErr = out.Flush();
  if (outcome.writeErr || !hasBody || !options.body) return outcome;

  const std::optional<std::uint64_t> length = res.Stream ? res.Stream->Length : std::nullopt;
  BodyWriter writer(out, length, options.stopped);
  base::Error produced;
  if (res.Stream && res.Stream->Produce) {
    produced = res.Stream->Produce(writer);
  } else if (res.Body) {
    produced = pull(*res.Body, writer);
  }
  outcome.bytes = writer.bytes();
  if (writer.writeErr()) {
    outcome.writeErr = writer.writeErr();
    return outcome;
  }
  outcome.bodyErr = writer.Finish(std::move(produced));
  // A body of declared length has no place for a trailer: cut short, the
  // client sees fewer bytes than announced.
  if (length || (outcome.bodyErr && !options.trailers)) return outcome;
  outcome.writeErr = writer.WriteLastChunk(outcome.bodyErr);
  outcome.reported = outcome.bodyErr && !outcome.writeErr;
  return outcome;
}

}  // namespace http
