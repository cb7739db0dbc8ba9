// Streamed answers through the serving loop: framing by version and method,
// failures with and without trailers, stops, throws. Through the in-memory
// harness, reading the wire as written.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/lifecycle.h"
#include "vesh/serve/responses.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using protocol::Request;

// Sent straight after the request under test, so one input carries two requests. Finding the start
// of the second answer shows that the loop went on serving, and its position shows that the first
// answer ended exactly where its framing said. The length 4 is that of nextRoute's body, "next".
constexpr char kNext[] = "GET /next HTTP/1.1\r\n\r\n";
constexpr char kNextAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";

// A route whose answer is "ab" then "cd", pushed or pulled, with or without
// its length, failing after "ab" when `fail` is set.
struct StreamRoute {
  bool pull = false;
  std::optional<std::uint64_t> length;
  bool fail = false;
  // Counts runs of the push producer, not of the handler. The pull branch leaves it at 0, so a
  // test that relies on it must use a push route.
  int produced = 0;

  // The handler and the push producer both capture this, so the StreamRoute must stay in place and
  // outlive the route and the harness that serves it.
  protocol::Route route() {
    return {"GET /s", [this](Request&) -> serve::HandlerResult {
              if (pull) {
                std::vector<testsupport::ScriptedSource::Step> steps{{"ab", {}}, {"cd", {}}};
                // The failing step replaces "cd", so "ab" is still delivered first, as in the push
                // branch.
                if (fail) steps[1] = {"", base::Error("disk gone")};
                return serve::PipeResponse(
                    protocol::Ok, "text/plain",
                    std::make_shared<testsupport::ScriptedSource>(std::move(steps)), length);
              }
              return serve::StreamResponse(
                  protocol::Ok, "text/plain",
                  [this](base::OutputStream& out) {
                    ++produced;
                    if (base::Error err = out.Write("ab")) return err;
                    // Fails only after "ab" is written, which makes it a failure in the middle of
                    // the body.
                    if (fail) return base::Error("disk gone");
                    return out.Write("cd");
                  },
                  length);
            }};
  }
};

protocol::Route nextRoute() {
  return {"GET /next", [](Request&) { return serve::TextResponse(protocol::Ok, "next"); }};
}

// Each header passed in must bring its own line end, since only the blank line that closes the
// head is added here: "TE: trailers\r\n" gives "GET /s HTTP/1.1\r\nTE: trailers\r\n\r\n".
std::string get(std::string_view headers = "", std::string_view method = "GET",
                std::string_view version = "HTTP/1.1") {
  return std::string(method) + " /s " + std::string(version) + "\r\n" + std::string(headers) +
         "\r\n";
}

TEST(StreamedAnswer, FramedByLengthOrChunksAndServingGoesOn) {
  for (const bool pull : {false, true}) {
    // An empty length selects chunks; 4 is exactly "ab" plus "cd".
    for (const std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(), {4}}) {
      SCOPED_TRACE(std::string(pull ? "pull" : "push") + (length ? ", length" : ", chunked"));
      StreamRoute s{pull, length};
      protocol::Route r = s.route(), next = nextRoute();
      serve::Harness h({&r, &next});
      const serve::Exchange ex = h.Send(get() + kNext);
      EXPECT_FALSE(ex.ServeError) << ex.ServeError.message();
      // The trailer is announced in the chunked head even though this request sends no TE header
      // and the answer succeeds.
      const std::string framing =
          length ? "Content-Length: 4\r\n"
                 : "Transfer-Encoding: chunked\r\nTrailer: Ostrevan-Plugin-Error-Code\r\n";
      // Each write or pulled step becomes a chunk of its own, with its size in hex. After success
      // the last chunk is followed by the blank line at once, with no trailer field.
      const std::string body = length ? "abcd" : "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n";
      EXPECT_THAT(ex.Wire,
                  StartsWith("HTTP/1.1 200 OK\r\n" + framing + "Content-Type: text/plain"));
      // Body and next answer are matched as one string, so a stray byte between them would fail
      // the test.
      EXPECT_THAT(ex.Wire, HasSubstr("\r\n\r\n" + body + kNextAnswer));
    }
  }
}

TEST(StreamedAnswer, FailureEndsWithTrailerOrCutsTheStream) {
  for (const bool pull : {false, true}) {
    for (const bool trailers : {true, false}) {
      SCOPED_TRACE(std::string(pull ? "pull" : "push") + (trailers ? ", TE" : ", no TE"));
      StreamRoute s{pull, std::nullopt, /*fail=*/true};
      protocol::Route r = s.route(), next = nextRoute();
      serve::Harness h({&r, &next});
      const serve::Exchange ex = h.Send(get(trailers ? "TE: trailers\r\n" : "") + kNext);
      ASSERT_FALSE(h.Logs().empty());
      // The failure must be the last entry logged, also in the case where /next is answered after
      // it.
      EXPECT_EQ(h.Logs().back().Level, "ERROR");
      EXPECT_THAT(h.Logs().back().Message, HasSubstr("Stream-Failed GET /s: streamed answer"));
      if (trailers) {
        EXPECT_FALSE(ex.ServeError);
        // The last chunk is still sent, with the error text as a trailer, so the client can tell
        // where the answer ends and the connection stays usable.
        EXPECT_THAT(ex.Wire, HasSubstr("2\r\nab\r\n0\r\nOstrevan-Plugin-Error-Code: disk "
                                       "gone\r\n\r\n" +
                                       std::string(kNextAnswer)));
      } else {
        // A client that did not accept trailers can learn of the failure only from the missing
        // last chunk, so the loop ends with the producer's own error.
        EXPECT_EQ(ex.ServeError.message(), "disk gone");
        EXPECT_THAT(ex.Wire, EndsWith("\r\n\r\n2\r\nab\r\n"));  // no last chunk, nothing after
      }
    }
  }
}

// Four bytes are promised and two are sent. A body framed by length has no place for a trailer,
// and if serving went on, the client would take the first two bytes of the next answer as the rest
// of this body.
TEST(StreamedAnswer, FailureOfADeclaredLengthAlwaysCuts) {
  StreamRoute s{false, 4, /*fail=*/true};
  protocol::Route r = s.route(), next = nextRoute();
  serve::Harness h({&r, &next});
  const serve::Exchange ex = h.Send(get("TE: trailers\r\n") + kNext);
  EXPECT_EQ(ex.ServeError.message(), "disk gone");
  EXPECT_THAT(ex.Wire, EndsWith("\r\n\r\nab"));
}

TEST(StreamedAnswer, HeadSendsTheHeadAlone) {
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    StreamRoute s;
    protocol::Route r = s.route(), next = nextRoute();
    serve::Harness h({&r, &next});
    // HTTP/1.0 closes after an answer unless asked to keep the connection, so without this header
    // /next would go unanswered in the second round.
    const serve::Exchange ex = h.Send(get("Connection: keep-alive\r\n", "HEAD", version) + kNext);
    EXPECT_FALSE(ex.ServeError);
    EXPECT_EQ(s.produced, 0);
    EXPECT_THAT(ex.Wire, StartsWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"));
    // The next answer follows the blank line directly: not even a last chunk is written for HEAD.
    EXPECT_THAT(ex.Wire, HasSubstr("\r\n\r\n" + std::string(kNextAnswer)));
  }
}

// HTTP/1.0 has no chunks, so the body is collected before the head goes out. That is why a failure
// or an overrun can still become a 500 here, while HTTP/1.1 has already sent its 200. The limit is
// inclusive: "abcd" passes with 4 and fails with 3.
TEST(StreamedAnswer, Http10GetsTheBodyBufferedWithItsLength) {
  const struct {
    const char* name;
    bool fail;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"within the limit", false, 4,
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n"},
      {"over the limit", false, 3, "HTTP/1.1 500 Internal Server Error\r\n"},
      {"failing", true, 0, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRoute s{false, std::nullopt, c.fail};
    protocol::Route r = s.route();
    serve::ServeOptions options;
    options.MaxBodyBytes = c.limit;
    serve::Harness h({&r}, options);
    const serve::Exchange ex = h.Send(get("", "GET", "HTTP/1.0"));
    EXPECT_FALSE(ex.ServeError);
    EXPECT_THAT(ex.Wire, StartsWith(c.want));
    EXPECT_THAT(ex.Wire, Not(HasSubstr("chunked")));
    if (!c.fail && c.limit >= 4) {
      EXPECT_THAT(ex.Wire, EndsWith("\r\n\r\nabcd"));
    }
  }
}

TEST(StreamedAnswer, NoTypeGivenIsOctetStream) {
  protocol::Route r{"GET /s", [](Request&) -> serve::HandlerResult {
                      auto res = std::make_shared<protocol::Response>();
                      // Built by hand to leave the content type unset. The body looks like HTML,
                      // so a type guessed from the bytes would show up.
                      res->Stream = protocol::StreamedBody{
                          std::nullopt,
                          [](base::OutputStream& out) { return out.Write("<html>"); }};
                      return {res, {}};
                    }};
  serve::Harness h({&r});
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const serve::Exchange ex = h.Send(get("", "GET", version));
    EXPECT_THAT(ex.Wire, HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
  }
}

TEST(StreamedAnswer, DeadlineStopsTheProducerAndIsReported) {
  protocol::Route r{"GET /s", [](Request& req) {
                      // The producer uses req after the handler has returned, so the request must
                      // live until the body is finished.
                      return serve::StreamResponse(
                          protocol::Ok, "application/x-ndjson", [&req](base::OutputStream& out) {
                            for (;;) {
                              if (base::Error err = out.Write("{}\n")) return err;
                              // The sleep is longer than the four seconds allowed below, so the
                              // test passes only if the deadline cuts it short.
                              if (base::Error err = serve::SleepFor(req, std::chrono::seconds(5))) {
                                return err;
                              }
                            }
                          });
                    }};
  protocol::Route next = nextRoute();
  serve::Harness h({&r, &next});
  const auto start = std::chrono::steady_clock::now();
  const serve::Exchange ex = h.Send(get("TE: trailers\r\nVesh-Timeout: 50\r\n") + kNext);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // no hang
  // The chunk size 3 counts the newline of "{}\n". One chunk and then the trailer means that the
  // deadline passed during the first sleep.
  EXPECT_THAT(ex.Wire, HasSubstr("3\r\n{}\n\r\n0\r\nOstrevan-Plugin-Error-Code: serve: the "
                                 "request's deadline passed\r\n\r\n" +
                                 std::string(kNextAnswer)));
}

TEST(StreamedAnswer, ThrowingProducerIsAFailure) {
  protocol::Route r{"GET /s", [](Request&) {
                      return serve::StreamResponse(protocol::Ok, "text/plain",
                                                   [](base::OutputStream& out) -> base::Error {
                                                     (void)out.Write("ab");
                                                     // Thrown after "ab" is written, so it must be
                                                     // reported like an error returned in the middle of
                                                     // the body.
                                                     throw std::runtime_error("bad");
                                                   });
                    }};
  serve::Harness h({&r});
  const serve::Exchange ex = h.Send(get("TE: trailers\r\n"));
  EXPECT_FALSE(ex.ServeError);
  EXPECT_THAT(ex.Wire, HasSubstr("\r\n0\r\nOstrevan-Plugin-Error-Code: serve: response producer "
                                 "threw "));
}

TEST(StreamedAnswer, HarnessDecodesChunksAndTrailers) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "whole");
    StreamRoute s{false, std::nullopt, fail};
    protocol::Route r = s.route();
    serve::Harness h({&r});
    protocol::Headers te;
    te.SetKeyValue("TE", "trailers");
    auto [res, err] = h.Do("GET", "/s", {}, te);
    ASSERT_FALSE(err) << err.message();
    // With trailers accepted, Do reports no error for a failed stream and hands over the partial
    // body; only the trailer tells "ab" from a whole answer.
    EXPECT_EQ(res.Body, fail ? "ab" : "abcd");
    EXPECT_EQ(res.Trailers.GetKeyValue("Ostrevan-Plugin-Error-Code"), fail ? "disk gone" : "");
    if (fail) {
      // Without trailers the client has only a cut answer, and no response.
      EXPECT_EQ(h.Do("GET", "/s").err.message(), "disk gone");
      EXPECT_EQ(h.Send(get()).WireError.message(), "harness: chunked body cut short");
    }
  }
}

TEST(StreamedAnswer, NoContentDropsTheStream) {
  StreamRoute s;
  // The inner route is a temporary, but the producer it leaves in the response captures s, not the
  // route, so it stays valid.
  protocol::Route r{"GET /s", [&s](Request& req) {
                      auto res = s.route().Handle(req);
                      // The status changes after the stream is attached, so the loop has to go by
                      // the final status. A 204 carries no body, and the producer is not run at
                      // all.
                      res.value->Status = protocol::StatusNoContent;
                      return res;
                    }};
  serve::Harness h({&r});
  const serve::Exchange ex = h.Send(get());
  EXPECT_EQ(s.produced, 0);
  EXPECT_THAT(ex.Wire, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(ex.Wire, Not(HasSubstr("chunked")));
}

}  // namespace
