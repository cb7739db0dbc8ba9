/*
 * Checks the exact bytes that http::WriteStreamedResponse puts on the wire, and the StreamOutcome
 * it returns, for bodies of known and unknown length. A response is built either to push, where a
 * Script's producer writes the parts, or to pull, where the writer reads a ScriptedSource held in
 * Body. The result goes into a FlushingSink, whose recorded data is compared with an expected head
 * plus an expected body. The outcome keeps two failures apart: bodyErr for a body that went wrong
 * and writeErr for output that could not be written.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"

namespace {

using testsupport::RecordingSink;
using testsupport::ScriptedSource;

// The Trailer line is expected in every chunked head, even in cases that run with trailers off, so
// one constant serves them all.
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Trailer: Ostrevan-Plugin-Error-Code\r\n"
    "Content-Type: application/octet-stream\r\n"
    "X-Request-Id: t1\r\n\r\n";

// A body of known length has no chunks and so no trailer section, which is why its failures are
// expected with reported false even when trailers are on.
std::string lengthHead(std::uint64_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
         "\r\nContent-Type: application/octet-stream\r\nX-Request-Id: t1\r\n\r\n";
}

// A sink that also notes, at each Flush, how many writes it has taken.
class FlushingSink : public RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  base::Error Flush() override {
    // Stores the running write count, so a flush after the first write records 1. Two flushes
    // without a write between them would record the same number twice.
    flushedAt_.push_back(writes().size());
    return {};
  }
  const std::vector<std::size_t>& flushedAt() const { return flushedAt_; }

 private:
  std::vector<std::size_t> flushedAt_;
};

// A producer that writes `parts` in turn, then returns `end`; counts its calls.
struct Script {
  std::vector<std::string> parts;
  base::Error end;
  int calls = 0;
  // The returned callable captures this, so the Script must stay in place and outlive any response
  // holding the callable.
  protocol::ProduceBody producer() {
    return [this](base::OutputStream& out) {
      ++calls;
      for (const std::string& p : parts) {
        // A failed write ends the producer at once and its error is returned in place of `end`, so
        // later parts are never tried.
        if (base::Error err = out.Write(p)) return err;
      }
      return end;
    };
  }
};

// With `stopped` left out, the option holds an empty std::function and the run has no stop check.
http::StreamOptions opts(bool trailers, bool body = true,
                         std::function<base::Error()> stopped = {}) {
  http::StreamOptions o;
  o.body = body;
  o.trailers = trailers;
  o.stopped = std::move(stopped);
  return o;
}

// Status is left unset, and the expected heads show that this goes out as 200 OK. The transaction
// ID is what appears as X-Request-Id: t1. An absent length selects chunked framing.
protocol::Response pushed(Script& script, std::optional<std::uint64_t> length) {
  protocol::Response res;
  res.TransactionID = "t1";
  res.Stream = protocol::StreamedBody{length, script.producer()};
  return res;
}

protocol::Response pulled(std::vector<ScriptedSource::Step> steps,
                          std::optional<std::uint64_t> length) {
  protocol::Response res;
  res.TransactionID = "t1";
  res.Body = std::make_shared<ScriptedSource>(std::move(steps));
  // A null producer makes the writer take its bytes from Body instead.
  res.Stream = protocol::StreamedBody{length, nullptr};
  return res;
}

TEST(WriteStreamedResponse, PushFramesEachWrite) {
  // The message carries a line break on purpose: copied raw into the trailer it would start a
  // second field. CR and LF each become a space, hence the two spaces in "boom  Injected: 1",
  // while bodyErr keeps the message unchanged.
  const base::Error boom("boom\r\nInjected: 1");
  const struct {
    const char* name;
    std::vector<std::string> parts;
    base::Error end;
    std::optional<std::uint64_t> length;
    bool trailers;
    std::string wantBody;  // after the head
    std::string wantErr;
    // True only where the failure was told to the peer in a trailer; a clean body also expects
    // false.
    bool reported;
  } cases[] = {
      {"chunked",
       {"hello", "", "world"},
       {},
       std::nullopt,
       false,
       "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       "",
       false},
      {"chunked, nothing written", {}, {}, std::nullopt, false, "0\r\n\r\n", "", false},
      {"chunk size in hex",
       {std::string(26, 'x')},
       {},
       std::nullopt,
       false,
       "1a\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n",
       "",
       false},
      {"failure with trailers: last chunk and trailer, line ends cleaned",
       {"hello"},
       boom,
       std::nullopt,
       true,
       "5\r\nhello\r\n0\r\nOstrevan-Plugin-Error-Code: boom  Injected: 1\r\n\r\n",
       "boom\r\nInjected: 1",
       true},
      {"a message of control bytes alone still names a failure",
       {"hello"},
       base::Error("\r\n"),
       std::nullopt,
       true,
       "5\r\nhello\r\n0\r\nOstrevan-Plugin-Error-Code: http: streamed body failed\r\n\r\n",
       "\r\n",
       true},
      {"failure without trailers: cut, no last chunk",
       {"hello"},
       boom,
       std::nullopt,
       false,
       "5\r\nhello\r\n",
       "boom\r\nInjected: 1",
       false},
      {"known length", {"hello", "world"}, {}, 10, true, "helloworld", "", false},
      {"known length, short: cut even with trailers",
       {"hello"},
       {},
       10,
       true,
       "hello",
       "http: ContentLength=10 with Body length 5",
       false},
      {"known length, long: the part past it never goes out",
       {"hello", "world!"},
       {},
       10,
       false,
       "hello",
       "http: ContentLength=10 with Body length 11",
       false},
      {"known length, producer fails",
       {"hello"},
       boom,
       10,
       true,
       "hello",
       "boom\r\nInjected: 1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.parts, c.end};
    protocol::Response res = pushed(script, c.length);
    FlushingSink out;
    const http::StreamOutcome got = http::WriteStreamedResponse(res, out, opts(c.trailers));
    EXPECT_FALSE(got.writeErr) << got.writeErr.message();
    EXPECT_EQ(got.bodyErr.message(), c.wantErr);
    EXPECT_EQ(got.reported, c.reported);
    const std::string head = c.length ? lengthHead(*c.length) : std::string(kChunkedHead);
    EXPECT_EQ(out.data(), head + c.wantBody);
    EXPECT_EQ(script.calls, 1);
    // Every write is out of the writer's hands at once: no part waits for
    // the next one.
    std::vector<std::size_t> each;
    // Equality with 1, 2, ..., n means exactly one flush after each write, the head included. A
    // single chunked part gives three writes (head, chunk, last chunk) and so {1, 2, 3}. An empty
    // part must add neither a write nor a flush, since a chunk of size 0 would end the body early.
    for (std::size_t i = 1; i <= out.writes().size(); ++i) each.push_back(i);
    EXPECT_EQ(out.flushedAt(), each);
  }
}

// Each read becomes its own chunk, so "hel" and "lo" are not joined. Bytes that arrive together
// with an error are still sent before the body is cut. A read that would pass the known length is
// dropped whole: of "hello!" against 5, not even the first five bytes go out.
TEST(WriteStreamedResponse, PullSendsEachReadAsItComes) {
  const base::Error readFailed("read failed");
  const struct {
    const char* name;
    std::vector<ScriptedSource::Step> steps;
    std::optional<std::uint64_t> length;
    bool trailers;
    std::string wantBody;
    std::string wantErr;
  } cases[] = {
      {"chunked",
       {{"hel", {}}, {"lo", {}}},
       std::nullopt,
       false,
       "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       ""},
      {"known length", {{"hel", {}}, {"lo", {}}}, 5, false, "hello", ""},
      {"read error with trailers",
       {{"hel", {}}, {"", readFailed}},
       std::nullopt,
       true,
       "3\r\nhel\r\n0\r\nOstrevan-Plugin-Error-Code: read failed\r\n\r\n",
       "read failed"},
      {"bytes with the error count",
       {{"hel", readFailed, true}},
       std::nullopt,
       false,
       "3\r\nhel\r\n",
       "read failed"},
      {"known length, body longer",
       {{"hello!", {}}},
       5,
       false,
       "",
       "http: ContentLength=5 with Body length 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Response res = pulled(c.steps, c.length);
    FlushingSink out;
    const http::StreamOutcome got = http::WriteStreamedResponse(res, out, opts(c.trailers));
    EXPECT_FALSE(got.writeErr);
    EXPECT_EQ(got.bodyErr.message(), c.wantErr);
    const std::string head = c.length ? lengthHead(*c.length) : std::string(kChunkedHead);
    EXPECT_EQ(out.data(), head + c.wantBody);
  }
}

TEST(WriteStreamedResponse, HeadOnlyNeverProducesNorReads) {
  Script script{{"hello"}, {}};
  protocol::Response push = pushed(script, std::nullopt);
  FlushingSink out;
  const http::StreamOutcome got = http::WriteStreamedResponse(push, out, opts(false, false));
  EXPECT_FALSE(got.writeErr);
  EXPECT_EQ(out.data(), kChunkedHead);
  EXPECT_EQ(script.calls, 0);

  protocol::Response pull = pulled({{"hello", {}}}, 5);
  // The cast holds because pulled() always stores a ScriptedSource. The pointer does not own it,
  // so `pull` must stay alive until the read count is checked.
  auto* source = static_cast<ScriptedSource*>(pull.Body.get());
  FlushingSink out2;
  (void)http::WriteStreamedResponse(pull, out2, opts(false, false));
  // The head still announces 5 bytes although none follow.
  EXPECT_EQ(out2.data(), lengthHead(5));
  EXPECT_EQ(source->reads(), 0);
}

TEST(WriteStreamedResponse, HeadKeepsOwnHeadersAndDropsOwnFraming) {
  Script script{{"{}\n"}, {}};
  protocol::Response res = pushed(script, std::nullopt);
  res.Status = 206;
  // The lower-case name must still displace the default Content-Type, so header names are matched
  // without regard to case here.
  res.Headers.SetKeyValue("content-type", "application/x-ndjson");
  // This and the Transfer-Encoding below must not reach the wire: the writer picks the framing,
  // and a second, conflicting one would leave the peer unsure where the body ends. The remaining
  // fields are expected in byte order, which puts lower-case content-type after X-Request-Id.
  res.Headers.SetKeyValue("content-length", "99");
  res.Headers.SetKeyValue("Transfer-Encoding", "gzip");
  res.Headers.SetKeyValue("Cache-Control", "no-store");
  FlushingSink out;
  (void)http::WriteStreamedResponse(res, out, opts(false));
  EXPECT_EQ(out.data(),
            "HTTP/1.1 206 Partial Content\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Trailer: Ostrevan-Plugin-Error-Code\r\n"
            "Cache-Control: no-store\r\n"
            "X-Request-Id: t1\r\n"
            "content-type: application/x-ndjson\r\n\r\n"
            "3\r\n{}\n\r\n0\r\n\r\n");
}

TEST(WriteStreamedResponse, StopEndsTheBodyAsAFailure) {
  Script script{{"a", "b", "c"}, {}};
  protocol::Response res = pushed(script, std::nullopt);
  int asked = 0;
  const auto stopped = [&asked] {
    // The first check passes and the second fails, so "a" goes out and "b" does not.
    return ++asked > 1 ? base::Error("serve: the request's deadline passed") : base::Error();
  };
  FlushingSink out;
  const http::StreamOutcome got = http::WriteStreamedResponse(res, out, opts(true, true, stopped));
  EXPECT_EQ(got.bodyErr.message(), "serve: the request's deadline passed");
  EXPECT_TRUE(got.reported);
  // Counts body bytes alone: the chunk "1\r\na\r\n" takes six bytes on the wire but adds one.
  EXPECT_EQ(got.bytes, 1u);
  EXPECT_EQ(out.data(), std::string(kChunkedHead) +
                            "1\r\na\r\n0\r\nOstrevan-Plugin-Error-Code: serve: the request's "
                            "deadline passed\r\n\r\n");
}

TEST(WriteStreamedResponse, WriteErrorStopsTheProducer) {
  const base::Error gone("broken pipe");
  for (const std::size_t failAt : {0u, 1u, 2u}) {  // the head, the first chunk, the last chunk
    SCOPED_TRACE(failAt);
    Script script{{"hello"}, {}};
    protocol::Response res = pushed(script, std::nullopt);
    FlushingSink out(failAt, gone);
    const http::StreamOutcome got = http::WriteStreamedResponse(res, out, opts(true));
    EXPECT_EQ(got.writeErr, gone);
    EXPECT_FALSE(got.reported);
    // When the head itself fails, the producer is never started.
    EXPECT_EQ(script.calls, failAt == 0 ? 0 : 1);
    // The sink records the failed write too, hence the extra one. With failAt 1, the head and the
    // refused chunk make two, and no last chunk or trailer follows.
    EXPECT_EQ(out.writes().size(), failAt + 1);  // nothing after the failed write
  }
}

TEST(WriteStreamedResponse, InvalidStatusWritesNothing) {
  Script script{{"x"}, {}};
  protocol::Response res = pushed(script, std::nullopt);
  // One past the largest three-digit code. The status must be checked before the head is written
  // or the producer runs, and the refusal comes back in writeErr though the sink never failed.
  res.Status = 1000;
  FlushingSink out;
  const http::StreamOutcome got = http::WriteStreamedResponse(res, out, opts(false));
  EXPECT_EQ(got.writeErr.message(), "http: invalid response status code 1000");
  EXPECT_TRUE(out.writes().empty());
  EXPECT_EQ(script.calls, 0);
}

}  // namespace
