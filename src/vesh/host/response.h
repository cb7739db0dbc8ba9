#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace http1 {
struct Framing;
}

namespace host {

namespace internal {
struct Flow;
}

// One header field as it arrived: name in the sender's spelling, value with
// the blanks around it removed.
struct Field {
  std::string Name;
  std::string Value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// The value of the first field called `name` (ASCII letters compared
// regardless of case); empty when there is none.
std::string_view FieldValue(const Fields& fields, std::string_view name);

// A 1xx answer that came ahead of the final one (100 Continue, 103 Early
// Hints). It has no body.
struct Interim {
  int Status = 0;
  std::string Reason;
  Fields Headers;
};

// The body of an answer read while it arrives (see Request::StreamAnswer).
// Read blocks until bytes of the body are there, doing the Plugin's work
// meanwhile (standard error, deadlines, the stop sequence); it fails with
// base::EndOfInput() at the body's end, after which Trailers() holds the
// trailer fields. It fails for good with the error the answer got instead:
// kind kDeadline when the request's deadline passes first (the rest of the
// answer is read and dropped), the plugin's failure when it ends or cuts
// the answer short, "stopped by the host", or a text saying that a later
// answer was received first (the rest of this one is then dropped). Fails
// with kind kInterrupted, and may be read again, when the Plugin's
// interrupt descriptor is readable. Use it on the Plugin's thread, while
// the Plugin exists.
class AnswerStream final : public base::InputStream {
 public:
  explicit AnswerStream(std::shared_ptr<internal::Flow> flow) : flow_(std::move(flow)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  // The trailer fields, once the body has ended; empty before.
  const Fields& Trailers() const;

 private:
  std::shared_ptr<internal::Flow> flow_;
};

// A plugin's answer to one request.
struct Response {
  int Status = 0;
  std::string Reason;
  int MinorVersion = 1;  // HTTP/1.<MinorVersion>
  Fields Headers;        // in arrival order
  std::string Body;      // decoded (chunked coding removed)
  // The fields of a chunked body's trailer section, in arrival order.
  Fields Trailers;
  // Set, and Body left empty, for an answer to a request with StreamAnswer.
  std::shared_ptr<AnswerStream> BodyStream;
  std::vector<Interim> Interims;
  // The body was delimited by the end of the stream, or the plugin said
  // "Connection: close": no further answer will follow on this stream.
  bool LastOnStream = false;
  // The X-Request-Id of the request this answers (set by host::Plugin).
  std::string RequestId;
  // The host cancelled the request (Plugin::Cancel) before its answer came:
  // this is no answer of the plugin's but the host's own, status 499 with
  // no body.
  bool Cancelled = false;

  std::string_view Header(std::string_view name) const { return FieldValue(Headers, name); }
};

// Bounds on one response. A header block past its bound ends reading; a body
// past its bound is read and dropped, so the answers after it stay readable.
struct ResponseLimits {
  std::size_t MaxHeaderBytes = 64 * 1024;  // status line and fields, line ends included
  std::size_t MaxBodyBytes = 64 * 1024 * 1024;
  std::size_t MaxInterims = 32;  // 1xx answers before one final answer
};

// Reads HTTP/1.0 and HTTP/1.1 responses from a byte stream that arrives in pieces, one
// response at a time, in the order of the requests they answer. The caller
// owns the bytes: Feed takes what it can from the front and says how much.
//
//   host::ResponseReader reader;
//   reader.Begin("GET");
//   while (!reader.Complete()) { ... n = reader.Feed(buffered).value; drop n bytes ... }
//   auto [response, err] = reader.Take();
//
// Framing follows RFC 9112 section 6.3: no body after a HEAD request or
// with status 1xx, 204 or 304; "Transfer-Encoding: chunked"; a
// "Content-Length" (identical repeats count as one); otherwise the body runs
// to the end of the stream (what a plugin that answers without a length
// sends), which End() marks.
//
// Refused, so that no two readers could frame one stream differently (the
// rules, shared with the plugin's request reader, are in
// vesh/http1/http1.h): a line that does not end in CR LF, folded fields, a
// field name that is not a token or has blanks before its colon, control
// bytes in a value, a Transfer-Encoding other than "chunked" or in an
// HTTP/1.0 answer, Transfer-Encoding together with Content-Length, differing
// Content-Length values, a malformed chunk-size line, a trailer field that
// belongs in a header section only ("Connection", "Content-Length" and the
// like), a status outside 100..999, 101 Switching Protocols (this stream
// cannot switch).
class ResponseReader {
 public:
  explicit ResponseReader(ResponseLimits limits = {}) : limits_(limits) {}

  // Where the body goes: kept in Response::Body within MaxBodyBytes, or
  // passed: Feed then returns after each piece of the body, which Passed()
  // shows, and keeps none of it (no bound applies).
  enum class Body { kKeep, kPass };

  // Starts reading the answer to a request with `method` ("HEAD" answers
  // carry no body). Drops any response in progress.
  void Begin(std::string_view method, Body body = Body::kKeep);

  // Takes bytes of the current response from the front of `bytes` and
  // returns how many it took; it never takes bytes past the response's end.
  // Fails on a malformed message with a text naming the fault and quoting
  // the offending bytes, or with kind kTooLarge for a header block past its
  // bound; the reader then takes nothing more until the next Begin. A
  // stream that does not start like a status line fails at its first wrong byte,
  // without waiting for a line end.
  base::Result<std::size_t> Feed(std::string_view bytes);

  // The stream ended. Completes a body that runs to the end of the stream;
  // fails with kind kUnexpectedEnd when the end cuts a response short, and
  // with EndOfInput() when it comes before a response's first byte.
  base::Error End();

  // The response is complete and Take() may be called.
  bool Complete() const { return state_ == State::kDone; }
  // The header block is in and the body runs to the end of the stream.
  bool ReadsToEnd() const { return state_ == State::kToEnd; }
  // The final answer's header block is in: Head() holds its status, fields
  // and the interim answers before it.
  bool HeadComplete() const {
    return state_ != State::kIdle && state_ != State::kHead && state_ != State::kFailed;
  }
  const Response& Head() const { return response_; }
  // With Body::kPass, the body bytes the last Feed took: a view into the
  // bytes it was given.
  std::string_view Passed() const { return passed_; }

  // Hands out the complete response and leaves the reader idle. Fails with
  // kind kTooLarge when the body passed its bound (the value then holds the
  // status and headers, without the body).
  base::Result<Response> Take();

 private:
  enum class State {
    kIdle,
    kHead,
    kFixed,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailers,
    kToEnd,
    kDone,
    kFailed
  };

  base::Result<std::size_t> feedHead(std::string_view bytes);
  std::size_t wholeHead(std::string_view bytes) const;
  base::Error headComplete(std::string_view block);
  void chooseFraming(const http1::Framing& framing);
  std::size_t takeBody(std::string_view bytes, std::size_t count);
  base::Result<std::size_t> feedChunkLine(std::string_view bytes);
  base::Result<std::size_t> feedChunkDataEnd(std::string_view bytes);
  base::Result<std::size_t> feedTrailers(std::string_view bytes);
  base::Error fail(base::Error err);

  ResponseLimits limits_;
  State state_ = State::kIdle;
  bool headRequest_ = false;
  std::string line_;  // the header block or chunk line gathered so far
  std::size_t trailerBytes_ = 0;
  std::uint64_t remaining_ = 0;  // body bytes still due (fixed length or chunk)
  std::uint64_t bodySize_ = 0;   // body bytes seen, kept or not
  bool overLimit_ = false;
  bool pass_ = false;
  std::string_view passed_;
  Response response_;
};

}  // namespace host
