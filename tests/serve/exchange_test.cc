// What the serving loop does around a handler: "Expect", closing, throws,
// the handler's header keys. Through the in-memory harness.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/ascii.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"

namespace {

using ::testing::HasSubstr;

using protocol::Request;

// Answers with the request's own body, so a test can see from the response what the handler got to
// read. It dereferences req.Body unchecked, for the GETs without a body too, and so relies on the
// loop to set a stream. The harness takes routes by pointer; the tests keep each as a local
// declared ahead of it.
protocol::Route echoRoute() {
  return {"/echo", [](Request& req) {
            return serve::TextResponse(protocol::Ok, base::ReadAll(*req.Body).value);
          }};
}

// Content-Length is computed from `body`, so an empty body still sends "Content-Length: 0".
// `extraHeaders` is pasted in as it stands and must end each of its lines with CRLF.
std::string put(std::string_view extraHeaders, std::string_view body,
                std::string_view version = "HTTP/1.1") {
  return "PUT /echo " + std::string(version) + "\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Expect, ContinueComesBeforeTheBodyIsReadAndOnlyWhenOneFollows) {
  protocol::Route echo = echoRoute();
  serve::Harness h({&echo});
  const serve::Exchange ex = h.Send(put("Expect: 100-continue\r\n", "abc"));
  ASSERT_FALSE(ex.ServeError);
  EXPECT_TRUE(ex.Wire.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << ex.Wire;
  ASSERT_EQ(ex.Responses.size(), 1u);
  EXPECT_EQ(ex.Responses[0].Body, "abc");

  // The capitals in the first case must still be recognised, or the answer would be 417 instead of
  // 200; no 100 is sent because a length of 0 leaves nothing to wait for.
  const struct {
    std::string name, wire;
  } noContinue[] = {
      {"no body", put("Expect: 100-CONTINUE\r\n", "")},
      {"HTTP/1.0 ignores the header", put("Expect: 100-continue\r\n", "abc", "HTTP/1.0")},
      {"without the header", put("", "abc")},
  };
  for (const auto& c : noContinue) {
    SCOPED_TRACE(c.name);
    const serve::Exchange got = h.Send(c.wire);
    ASSERT_EQ(got.Responses.size(), 1u);
    EXPECT_EQ(got.Responses[0].Status, 200);
    EXPECT_TRUE(got.Responses[0].Interim.empty());
  }
}

TEST(Expect, ChunkedBodyGetsContinueToo) {
  protocol::Route echo = echoRoute();
  serve::Harness h({&echo});
  // There is no Content-Length here, so Transfer-Encoding alone has to tell the loop that a body
  // follows.
  const serve::Exchange ex = h.Send(
      "PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_EQ(ex.Responses.size(), 1u);
  EXPECT_EQ(ex.Responses[0].Interim, std::vector<protocol::ResponseStatus>{100});
  EXPECT_EQ(ex.Responses[0].Body, "abc");
}

TEST(Expect, BodyOverTheLimitGets413WithoutContinueAndWaitsForTheBody) {
  protocol::Route echo = echoRoute();
  serve::ServeOptions options;
  // The declared length of 3 exceeds this, so the headers alone are enough to refuse the request.
  options.MaxBodyBytes = 2;
  serve::Harness h({&echo}, options);
  // The body is not there: the answer must not wait for it. The client may
  // still send it (it is then dropped) or close, which ends the loop cleanly.
  const serve::Exchange ex =
      h.Send("PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_FALSE(ex.ServeError) << ex.ServeError.message();
  ASSERT_EQ(ex.Responses.size(), 1u);
  EXPECT_EQ(ex.Responses[0].Status, 413);
  EXPECT_TRUE(ex.Responses[0].Interim.empty());
  EXPECT_EQ(ex.Responses[0].Header("Connection"), "");
}

TEST(Expect, OtherExpectationsGet417AndTheBodyIsSkipped) {
  protocol::Route echo = echoRoute();
  serve::Harness h({&echo});
  // The three body bytes must be consumed along with the refused request; left in the input they
  // would make the next request line "abcGET /echo HTTP/1.1".
  const serve::Exchange withBody =
      h.Send(put("Expect: 200-ok\r\n", "abc") + "GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(withBody.ServeError) << withBody.ServeError.message();
  ASSERT_EQ(withBody.Responses.size(), 2u);
  EXPECT_EQ(withBody.Responses[0].Status, 417);
  EXPECT_EQ(withBody.Responses[0].Header("Connection"), "");
  EXPECT_EQ(withBody.Responses[1].Status, 200);
  EXPECT_EQ(withBody.Responses[0].Header("Ostrevan-Plugin-Error-Code"),
            R"(serve: unsupported expectation "200-ok")");

  // One expectation the loop supports and one it does not, on separate lines: the unsupported one
  // decides. There is no body to skip, so the second request starts right after the blank line.
  const serve::Exchange noBody = h.Send(
      "GET /echo HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(noBody.ServeError);
  ASSERT_EQ(noBody.Responses.size(), 2u);
  EXPECT_EQ(noBody.Responses[0].Status, 417);
  EXPECT_EQ(noBody.Responses[0].Header("Connection"), "");
  EXPECT_EQ(noBody.Responses[1].Status, 200);
}

// Each input holds two requests, so the number of responses tells whether the loop went on: one if
// it closed after the first, two if it kept the connection.
TEST(Close, ResponsesAfterWhichTheLoopEndsSayConnectionClose) {
  protocol::Route echo = echoRoute();
  protocol::Route closing{"/closing", [](Request&) {
                            auto res = serve::TextResponse(protocol::Ok, "bye");
                            // Written in another case than the loop's own "Connection: close", so
                            // the wish to close has to be recognised without regard to case.
                            res.value->Headers.SetKeyValue("connection", "Close");
                            return res;
                          }};
  serve::Harness h({&echo, &closing});
  const std::string next = "GET /echo HTTP/1.1\r\n\r\n";
  const struct {
    std::string name, first;
    bool closes;
  } cases[] = {
      {"client asks", "GET /echo HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", true},
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"handler asks", "GET /closing HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1", "GET /echo HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const serve::Exchange ex = h.Send(c.first + next);
    EXPECT_FALSE(ex.ServeError);
    ASSERT_EQ(ex.Responses.size(), c.closes ? 1u : 2u);
    int connectionLines = 0;
    // Adds up the values under any spelling of the key, so a handler's line left standing beside
    // the loop's own would count 2.
    for (const auto& [key, values] : ex.Responses[0].Headers) {
      if (base::EqualsIgnoreCase(key, "Connection")) connectionLines += values.size();
    }
    EXPECT_EQ(connectionLines, c.closes ? 1 : 0);  // the handler's spelling gives way
    EXPECT_EQ(ex.Responses[0].Header("Connection"), c.closes ? "close" : "");
  }
}

// Points the process logger at a recording sink for one scope.
class ScopedLogSink {
 public:
  // Members are initialised before this body runs, so the former writer is saved before the sink
  // replaces it. The logger is shared by the whole process, which is why the destructor must put
  // that writer back.
  ScopedLogSink() : saved_(logger::Get().GetWriter()) { logger::Get().SetWriter(sink_); }
  ~ScopedLogSink() { logger::Get().SetWriter(saved_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;
  std::string Text() const { return sink_->data(); }

 private:
  std::shared_ptr<testsupport::RecordingSink> sink_ =
      std::make_shared<testsupport::RecordingSink>();
  std::shared_ptr<base::OutputStream> saved_;
};

TEST(Throws, AHandlerThrowIsA500InTheErrorFormAndLoggedAndServingGoesOn) {
  protocol::Route stdThrow{
      "/std", [](Request&) -> serve::HandlerResult { throw std::invalid_argument("stoul"); }};
  // An int has no what(), so the error text can give only the type.
  protocol::Route intThrow{"/int", [](Request&) -> serve::HandlerResult { throw 42; }};
  // The response's body stream is plugin code too.
  struct ThrowingBody : base::InputStream {
    // Runs after the handler has returned, when the loop reads the body to send it. A 500 is still
    // possible only if the 200 status line has not gone out by then.
    base::Result<std::size_t> Read(std::span<char>) override {
      throw std::runtime_error("disk on fire");
    }
  };
  protocol::Route bodyThrow{"/body", [](Request&) {
                              auto res = serve::EmptyResponse(protocol::Ok);
                              res.value->Body = std::make_shared<ThrowingBody>();
                              return res;
                            }};
  protocol::Route echo = echoRoute();
  serve::Harness h({&stdThrow, &intThrow, &bodyThrow, &echo});
  ScopedLogSink log;
  // The three failing requests and the echo share one connection, so the fourth response shows
  // that the loop outlived each throw.
  const serve::Exchange ex = h.Send(
      "GET /std HTTP/1.1\r\nX-Request-Id: t-1\r\n\r\nGET /int HTTP/1.1\r\n\r\n"
      "GET /body HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n");
  const std::string lines = log.Text();
  EXPECT_FALSE(ex.ServeError);
  ASSERT_EQ(ex.Responses.size(), 4u);
  const std::string want[] = {
      "serve: handler threw std::invalid_argument: stoul",
      "serve: handler threw int",
      "serve: response body threw std::runtime_error: disk on fire",
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(ex.Responses[i].Status, 500);
    EXPECT_EQ(ex.Responses[i].Header("Ostrevan-Plugin-Error-Code"), want[i]);
    EXPECT_EQ(ex.Responses[i].Header("Content-Type"), "text/plain");
    EXPECT_EQ(ex.Responses[i].Body, want[i]);
  }
  EXPECT_EQ(ex.Responses[3].Status, 200);
  // The first request's X-Request-Id: the log entry has to carry it.
  EXPECT_THAT(lines, HasSubstr("t-1"));
  EXPECT_THAT(lines, HasSubstr("ERROR"));
  EXPECT_THAT(lines,
              HasSubstr("Handler-Exception GET /std: handler threw std::invalid_argument: stoul"));
  EXPECT_THAT(lines, HasSubstr("GET /body: response body threw std::runtime_error: disk on fire"));
}

// what() is plugin code too: a null text used to end the plugin, and bytes
// that are not UTF-8 would reach the log line and the error header as they
// are. Either way the fixed text stands in and the request is still a 500.
TEST(Throws, AWhatThatCannotBeShownIsReplacedByAFixedText) {
  struct NullWhat : std::exception {
    const char* what() const noexcept override { return nullptr; }
  };
  // In UTF-8 \xe9 opens a three-byte sequence, and the space after it cannot continue one.
  struct Latin1What : std::exception {
    const char* what() const noexcept override { return "caf\xe9 closed"; }
  };
  // The first two bytes of the three-byte euro sign, with the end of the text where the third
  // should be.
  struct CutWhat : std::exception {
    const char* what() const noexcept override { return "ends in \xe2\x82"; }
  };
  protocol::Route nullWhat{"/null", [](Request&) -> serve::HandlerResult { throw NullWhat(); }};
  protocol::Route latin1{"/latin1", [](Request&) -> serve::HandlerResult { throw Latin1What(); }};
  protocol::Route cut{"/cut", [](Request&) -> serve::HandlerResult { throw CutWhat(); }};
  protocol::Route echo = echoRoute();
  serve::Harness h({&nullWhat, &latin1, &cut, &echo});
  ScopedLogSink log;
  const serve::Exchange ex = h.Send(
      "GET /null HTTP/1.1\r\n\r\nGET /latin1 HTTP/1.1\r\n\r\nGET /cut HTTP/1.1\r\n\r\n"
      "GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(ex.ServeError);
  ASSERT_EQ(ex.Responses.size(), 4u);
  const std::string lines = log.Text();
  const char* const types[] = {"NullWhat", "Latin1What", "CutWhat"};
  for (std::size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(types[i]);
    // Only the end of the type's name is compared: these structs are local to the test, so the
    // name printed for them carries its enclosing scopes in front.
    const std::string ending = std::string(types[i]) + ": (what() unreadable)";
    EXPECT_EQ(ex.Responses[i].Status, 500);
    const std::string code = ex.Responses[i].Header("Ostrevan-Plugin-Error-Code");
    EXPECT_TRUE(code.starts_with("serve: handler threw ")) << code;
    EXPECT_TRUE(code.ends_with(ending)) << code;
    // The newline makes the fixed text the end of its log line, with nothing of what() after it.
    EXPECT_NE(lines.find(ending + "\n"), std::string::npos) << lines;
  }
  EXPECT_EQ(ex.Responses[3].Status, 200);
  EXPECT_EQ(lines.find("caf\xe9"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\xe2\x82"), std::string::npos) << lines;
}

// The handler sets three headers in unusual case, and the loop treats them differently: it keeps
// the content type with its spelling, replaces the request ID with the one the client sent, and
// replaces the length 99 with 10, the size of "plain text".
TEST(HandlerHeaders, KeysCountInAnyCaseAndKeepTheirSpelling) {
  protocol::Route typed{"/typed", [](Request&) {
                          auto res = serve::EmptyResponse(protocol::Ok);
                          res.value->Body = std::make_shared<base::StringInputStream>("plain text");
                          res.value->Headers.SetKeyValue("content-type", "text/x-mine");
                          res.value->Headers.SetKeyValue("x-request-id", "handler's own");
                          res.value->Headers.SetKeyValue("CONTENT-length", "99");
                          return res;
                        }};
  serve::Harness h({&typed});
  const serve::Exchange ex = h.Send("GET /typed HTTP/1.1\r\nX-Request-Id: t-9\r\n\r\n");
  ASSERT_EQ(ex.Responses.size(), 1u);
  // Comparing the whole wire also rules out a second copy of a header under another spelling.
  EXPECT_EQ(ex.Wire,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Request-Id: t-9\r\n"
            "content-type: text/x-mine\r\n\r\nplain text");
}

}  // namespace
