/*
 * Runs the serving loop on whole request streams and checks what goes out on the wire, what the
 * handlers saw and how the loop ended. Most tests use a fixture: a test adjusts routes and
 * options, Run sends one input string through an in-memory harness, the parsed answers land in
 * replies_, and Run returns the loop's own error. Run builds a new harness for each call, so
 * options may change between runs, but seen_ keeps growing until a test clears it. The signal
 * tests work on the process's real SIGTERM action and put it back afterwards.
 */
#include "vesh/serve/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/chunked.h"
#include "support/pipe.h"
#include "support/streams.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/internal/stop_signals.h"
#include "vesh/serve/responses.h"
#include "vesh/serve/stop_aware_input.h"

namespace {

using protocol::Request;
using protocol::Response;

// Built by hand and not through serve::TextResponse, so it sets no headers and no transaction id.
// What a reply has beyond status and body came from the handler or the loop.
std::shared_ptr<Response> textResponse(std::string body, protocol::ResponseStatus status = 200) {
  auto res = std::make_shared<Response>();
  res->Status = status;
  res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  return res;
}

// Each line in extraHeaders must bring its own "\r\n", because the last "\r\n" added here is the
// blank line that ends the header block.
std::string get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: plugin\r\n" + std::string(extraHeaders) +
         "\r\n";
}

// The length is taken from the body itself, so the body may hold any bytes, blank lines included.
// An empty body is sent with an explicit length of 0.
std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: plugin\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Chunks of sizes around the usual buffer sizes, in turn.
std::string chunkedPost(std::string_view path, std::string_view body) {
  static constexpr std::size_t kSizes[] = {1, 4095, 65536, 70000, 4097};
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: plugin\r\nTransfer-Encoding: chunked\r\n\r\n" +
         testsupport::EncodeChunked(body, kSizes);
}

// A server over an in-memory request stream with a few routes; Run serves
// the given input and keeps what was written.
class ServeFixture : public ::testing::Test {
 protected:
  ServeFixture() {
    echo_.Path = "/echo/{id}";
    // The handler gives back what it received: the id in seen_, the body as the reply's body and
    // the path variable as a header. A test can thus check the request as the handler saw it.
    echo_.Handle = [this](Request& req) -> base::Result<std::shared_ptr<Response>> {
      seen_.push_back(req.TransactionID);
      auto [body, err] = base::ReadAll(*req.Body);
      auto res = textResponse(body);
      res->Headers.SetKeyValue("X-Echo-Id", (*req.PathParams)["id"]);
      res->TransactionID = "handler-choice";  // the loop must override it
      return {res, {}};
    };
    // Takes digits only, so "/items/4x" matches no route and gets 404. The handler never touches
    // the request body, which the test for unread bodies relies on.
    items_.Path = "/items/{id:[0-9]+}";
    items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
      return {textResponse("item " + (*req.PathParams)["id"]), {}};
    };
    fail_.Path = "/fail";
    fail_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
      return {nullptr, base::Error("storage offline")};
    };
    // Off unless a test turns it on, as the SIGTERM test does once its own action is in place.
    options_.StopOnSigterm = false;
  }

  // Serves input once and returns the error that ended the loop, empty after an orderly end. The
  // extra routes come after the fixture's three and are held by pointer, so they must live until
  // the call returns. Output that does not parse as responses fails the test here, and replies_ is
  // replaced on each call.
  base::Error Run(std::string input, std::vector<protocol::Route*> extra = {}) {
    std::vector<protocol::Route*> routes = {&echo_, &items_, &fail_};
    routes.insert(routes.end(), extra.begin(), extra.end());
    serve::Harness harness(routes, options_);
    harness.SetDelivery(maxRead_, bufferBytes_);
    serve::Exchange ex = harness.Send(std::move(input));
    EXPECT_FALSE(ex.WireError) << ex.WireError.message() << "\n" << ex.Wire;
    replies_ = std::move(ex.Responses);
    return ex.ServeError;
  }

  protocol::Route echo_, items_, fail_;
  serve::ServeOptions options_;
  std::size_t maxRead_ = 0;        // Harness::SetDelivery
  std::size_t bufferBytes_ = 0;    // Harness::SetDelivery
  std::vector<std::string> seen_;  // transaction ids the echo handler saw
  std::vector<serve::ClientResponse> replies_;
};

TEST_F(ServeFixture, AnswersPipelinedRequestsInOrderEachFramedByLength) {
  // The first body is 28 bytes long and holds a blank line and a request line. If anything but the
  // length framed it, "GET /x" would be answered as a request of its own.
  const std::string input = post("/echo/7", "hello\r\n\r\nGET /x HTTP/1.1\r\n\r\n") +
                            get("/items/42") + post("/echo/8", "") + get("/items/4x");
  EXPECT_FALSE(Run(input));
  ASSERT_EQ(replies_.size(), 4u);
  EXPECT_EQ(replies_[0].Status, 200);
  // A body that looks like a request stays a body.
  EXPECT_EQ(replies_[0].Body, "hello\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(replies_[0].Header("X-Echo-Id"), "7");
  EXPECT_EQ(replies_[1].Body, "item 42");
  EXPECT_EQ(replies_[2].Status, 200);
  EXPECT_EQ(replies_[2].Header("Content-Length"), "0");
  EXPECT_EQ(replies_[2].Body, "");
  EXPECT_EQ(replies_[3].Status, 404);
  // The loop goes on after each of these, so none may announce a close.
  for (const serve::ClientResponse& r : replies_) EXPECT_EQ(r.Headers.count("Connection"), 0u);
}

// Bodies are read into one block of their declared size, large parts of it
// straight from below the read buffer: each must end exactly at its length
// and leave the next request's bytes in place, whatever the reads return.
TEST_F(ServeFixture, BodiesOfAnySizeArriveWholeHoweverTheInputIsSplit) {
  struct Delivery {
    std::size_t maxRead, bufferBytes;
  };
  // The read caps lie below, at and above the buffer size of 65536. Reads of 7 bytes also cut
  // request lines, header blocks and chunk lines in the middle.
  const Delivery deliveries[] = {{0, 0},    {0, 65536},     {7, 65536},
                                 {4096, 0}, {65536, 65536}, {100000, 65536}};
  // Covers empty, tiny, one byte either side of 65536, and a body that needs several buffers.
  for (const std::size_t size : {0, 1, 4095, 65535, 65536, 65537, 300000}) {
    std::string body(size, '\0');
    // The pattern repeats every 23 bytes, which does not divide a buffer size: 65536 % 23 is 9. A
    // block read twice or put one buffer off therefore shows up as wrong letters, where a period
    // of 16 would hide it.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    for (const Delivery& d : deliveries) {
      SCOPED_TRACE("body " + std::to_string(size) + " bytes, at most " + std::to_string(d.maxRead) +
                   " per read, buffer " + std::to_string(d.bufferBytes));
      maxRead_ = d.maxRead;
      bufferBytes_ = d.bufferBytes;
      // The same body goes once by length and once in chunks. The two small requests behind them
      // fail if either body ends a byte too early or too late.
      EXPECT_FALSE(Run(post("/echo/1", body) + chunkedPost("/echo/2", body) +
                       post("/echo/3", "next") + get("/items/4")));
      ASSERT_EQ(replies_.size(), 4u);
      // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 bytes of
      // body.
      EXPECT_TRUE(replies_[0].Body == body) << replies_[0].Body.size() << " bytes came back";
      EXPECT_TRUE(replies_[1].Body == body) << replies_[1].Body.size() << " bytes came back";
      EXPECT_EQ(replies_[2].Body, "next");
      EXPECT_EQ(replies_[3].Body, "item 4");
    }
  }
}

TEST_F(ServeFixture, BodyShorterThanItsLengthGets400WhereverTheInputEnds) {
  const std::string head =
      "POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nContent-Length: 300000\r\n\r\n";
  // The input ends right after the head, early in the body, after exactly 65536 body bytes, and
  // one byte short of the declared 300000.
  for (const std::size_t sent : {0, 10, 65536, 299999}) {
    for (const std::size_t maxRead : {0, 4096}) {
      SCOPED_TRACE(std::to_string(sent) + " body bytes sent, at most " + std::to_string(maxRead) +
                   " per read");
      maxRead_ = maxRead;
      bufferBytes_ = 65536;
      EXPECT_TRUE(Run(head + std::string(sent, 'b')).IsUnexpectedEnd());
      ASSERT_EQ(replies_.size(), 1u);
      EXPECT_EQ(replies_[0].Status, 400);
      EXPECT_EQ(replies_[0].Header("Connection"), "close");
    }
  }
}

TEST_F(ServeFixture, UnreadBodyDoesNotLeakIntoTheNextRequest) {
  // The handler ignores the body, which holds the text of a whole request.
  const std::string hidden = get("/items/2");
  EXPECT_FALSE(Run("POST /items/1 HTTP/1.1\r\nContent-Length: " + std::to_string(hidden.size()) +
                   "\r\n\r\n" + hidden + get("/items/3")));
  // If the skipped body stayed in the stream, "item 2" would stand between these two answers.
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].Body, "item 1");
  EXPECT_EQ(replies_[1].Body, "item 3");
}

TEST_F(ServeFixture, ErrorsUseTheUniformErrorForm) {
  auto nullHandler =
      protocol::Route{"/null", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                        return {nullptr, {}};
                      }};
  auto interim =
      protocol::Route{"/interim", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                        // An interim status promises a further answer, which a handler's single
                        // response cannot give, so the loop must replace it with a 500.
                        return {textResponse("", 101), {}};
                      }};
  auto huge = protocol::Route{"/huge", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                                // A status line has room for three digits, so 1000 cannot be sent
                                // as it is.
                                return {textResponse("", 1000), {}};
                              }};
  EXPECT_FALSE(Run(get("/nothing?q=1") + get("/fail") + get("/null") + get("/interim") +
                       get("/huge") + get("/items/9"),
                   {&nullHandler, &interim, &huge}));
  const struct {
    int status;
    std::string code;
  } want[] = {
      {404, "serve: no route for path /nothing?q=1"},
      {500, "storage offline"},
      {500, "serve: handler returned no response"},
      {500, "serve: handler answered with interim status 101"},
      {500, "serve: handler answered with invalid status 1000"},
  };
  ASSERT_EQ(replies_.size(), 6u);
  // Runs over the five failures only; the sixth reply belongs to the good request and is checked
  // after the loop.
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(replies_[i].Status, want[i].status);
    EXPECT_EQ(replies_[i].Header("Ostrevan-Plugin-Error-Code"), want[i].code);
    EXPECT_EQ(replies_[i].Header("Content-Type"), "text/plain");
    EXPECT_EQ(replies_[i].Body, want[i].code);
  }
  EXPECT_EQ(replies_[5].Status, 200);  // the loop goes on after each of them
}

TEST_F(ServeFixture, HandlerErrorKeepsItsResponseBodyInTheErrorForm) {
  fail_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
    return {textResponse("abc"), base::Error("half done")};
  };
  EXPECT_FALSE(Run(get("/fail")));
  ASSERT_EQ(replies_.size(), 1u);
  // When a handler returns both an error and a response, the error's message comes first and the
  // response's body follows in Base64: "abc" becomes "YWJj".
  EXPECT_EQ(replies_[0].Body, "half done\nContent (Base64 Encoded):\nYWJj");
}

TEST_F(ServeFixture, MalformedRequestGets400AndEndsTheLoop) {
  const base::Error err = Run(get("/items/1") + "NOT A REQUEST\r\n\r\n" + get("/items/2"));
  ASSERT_TRUE(err);
  // The request before the bad one is answered, the one after it is not: once a request cannot be
  // parsed, nothing tells where the next one starts.
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].Status, 200);
  EXPECT_EQ(replies_[1].Status, 400);
  EXPECT_EQ(replies_[1].Header("Ostrevan-Plugin-Error-Code"), err.message());
  // No id could be read from the broken request, so the reply carries a generated one, 32
  // characters long.
  EXPECT_EQ(replies_[1].Header("X-Request-Id").size(), 32u);
}

// A peer framing by the length sends the hidden request on as a second one;
// we must not answer it, nor anything after.
TEST_F(ServeFixture, LengthBesideChunkedGets400WithCloseAndEndsTheLoop) {
  // Read as chunked, the body ends at the zero chunk and the GET behind it is a request of its
  // own. Read by the length, all of it is body. The two framings disagree, so the loop must refuse
  // the request and not choose one.
  const std::string hidden = "0\r\n\r\n" + get("/echo/SMUGGLED");
  const base::Error err = Run(
      "POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nContent-Length: " + std::to_string(hidden.size()) +
      "\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden + get("/items/2"));
  EXPECT_EQ(err.message(), "http: request has both Content-Length and Transfer-Encoding");
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].Status, 400);
  EXPECT_EQ(replies_[0].Header("Connection"), "close");
  EXPECT_EQ(replies_[0].Header("Ostrevan-Plugin-Error-Code"), err.message());
  // Neither the POST nor the hidden GET reached the echo handler.
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ServeFixture, ConnectionCloseIsAnsweredAndNoHandlerRunsAfter) {
  // The second value shows that "close" counts anywhere in the list and in any case.
  for (const std::string value : {"close", "keep-alive, CLOSE"}) {
    SCOPED_TRACE(value);
    // Run does not clear seen_; without this the second round would count two requests.
    seen_.clear();
    // Puts the Connection line right behind the request line, 23 bytes in, and so ahead of Host.
    EXPECT_FALSE(Run(post("/echo/1", "a")
                         .insert(std::string_view("POST /echo/1 HTTP/1.1\r\n").size(),
                                 "Connection: " + value + "\r\n") +
                     post("/echo/2", "b") + get("/items/3")));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].Body, "a");
    EXPECT_EQ(replies_[0].Header("Connection"), "close");
    EXPECT_EQ(seen_.size(), 1u);  // the pipelined request after it was never handled
  }
}

TEST_F(ServeFixture, InputEndingInsideARequestGets400) {
  // The input stops inside the header name "Host". An end between two requests is orderly and
  // gives no error; an end inside one is a fault.
  EXPECT_TRUE(Run(get("/items/1") + "GET /items/2 HTTP/1.1\r\nHo"));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[1].Status, 400);
}

// The loop reuses the request, its body stream and the helpers' response
// of one exchange for the next only when it holds the last reference: what
// a handler keeps stays as it was while later requests are served.
TEST_F(ServeFixture, RecordsAHandlerKeepsAreNeverRefilled) {
  // The kept records are checked only after Run has returned, when all five exchanges are over and
  // any reuse has already happened.
  std::vector<std::shared_ptr<base::InputStream>> keptBodies;
  std::vector<std::shared_ptr<Response>> keptResponses;
  protocol::Route keep{"/keep/{n}", [&](Request& req) -> serve::HandlerResult {
                         keptBodies.push_back(req.Body);  // left unread
                         auto res = serve::TextResponse(201, "kept " + (*req.PathParams)["n"],
                                                        "text/x-kept-response-type");
                         res.value->Headers.SetKeyValue("X-Kept", (*req.PathParams)["n"]);
                         keptResponses.push_back(res.value);
                         return res;
                       }};
  protocol::Route text{"/text/{n}", [](Request& req) -> serve::HandlerResult {
                         auto [body, err] = base::ReadAll(*req.Body);
                         return serve::TextResponse(200, "text " + body, "text/x-other-type");
                       }};
  // A text request follows each kept one, so a record wrongly taken for reuse would be overwritten
  // by the very next exchange. The first body is too long for a string's inline storage, so a heap
  // buffer is covered as well.
  std::string input = post("/keep/1", "first body, longer than inline strings") +
                      post("/text/1", "a") + post("/keep/2", "second") + post("/text/2", "b") +
                      post("/text/3", "c");
  EXPECT_FALSE(Run(input, {&keep, &text}));
  ASSERT_EQ(replies_.size(), 5u);
  EXPECT_EQ(replies_[3].Body, "text b");
  EXPECT_EQ(replies_[4].Header("Content-Type"), "text/x-other-type");
  ASSERT_EQ(keptBodies.size(), 2u);
  ASSERT_EQ(keptResponses.size(), 2u);
  const char* const bodies[] = {"first body, longer than inline strings", "second"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The handler left these bodies unread, so the whole text must still be there although the
    // loop has moved on to later requests.
    auto [body, err] = base::ReadAll(*keptBodies[i]);
    EXPECT_EQ(body, bodies[i]);
    const Response& res = *keptResponses[i];
    EXPECT_EQ(res.Status, 201);
    EXPECT_EQ(res.Headers.GetKeyValue("Content-Type"), "text/x-kept-response-type");
    EXPECT_EQ(res.Headers.GetKeyValue("X-Kept"), std::to_string(i + 1));
    // The /keep requests were sent first and third, so their replies are 0 and 2.
    EXPECT_EQ(replies_[2 * i].Body, "kept " + std::to_string(i + 1));
  }
}

TEST_F(ServeFixture, RequestIdIsEchoedOrGenerated) {
  EXPECT_FALSE(Run(post("/echo/1", "a") +
                   "POST /echo/2 HTTP/1.1\r\nX-Request-Id: abc-123\r\nContent-Length: 0\r\n\r\n" +
                   post("/echo/3", "b")));
  ASSERT_EQ(replies_.size(), 3u);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(replies_[1].Header("X-Request-Id"), "abc-123");
  EXPECT_EQ(seen_[1], "abc-123");
  // The first and third requests came without an id.
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const std::string& id = replies_[i].Header("X-Request-Id");
    // The reply has the id the handler was given, not the "handler-choice" it wrote into its
    // response.
    EXPECT_EQ(id, seen_[i]);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A generated id belongs to one request and is not carried over to the next.
  EXPECT_NE(seen_[0], seen_[2]);
}

// A declared body over the limit is skipped and serving goes on; the other
// faults leave the stream position unknown and end the loop.
TEST_F(ServeFixture, LimitsAnswer431And413) {
  options_.MaxHeaderBytes = 200;
  options_.MaxBodyBytes = 10;
  // The padding alone is 300 bytes, over the header limit of 200.
  const std::string bigHeader = get("/items/1", "X-Pad: " + std::string(300, 'p') + "\r\n");
  // Two chunks of 6 make 12 bytes against a limit of 10. Neither is too big alone and no length is
  // declared, so the excess shows only while the second is being read.
  const std::string chunked =
      "POST /echo/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
  // The body is a single byte, well within its limit; it is the 300-character chunk extension that
  // makes the chunk line too long.
  const std::string longChunkLine =
      "POST /echo/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e') +
      "\r\na\r\n0\r\n\r\n";
  const struct {
    std::string name, input;
    int status;
    base::ErrorKind kind;  // kGeneric: no error, serving goes on
    std::string codePrefix;
  } cases[] = {
      {"header block", bigHeader, 431, base::ErrorKind::kHeaderTooLarge,
       "http: request header block too large"},
      {"declared body", post("/echo/1", "12345678901"), 413, base::ErrorKind::kGeneric,
       "http: request body too large"},
      {"chunked body", chunked, 413, base::ErrorKind::kBodyTooLarge,
       "http: request body too large"},
      // Held to the header limit, but it is the body that cannot be read.
      {"chunk line", longChunkLine, 413, base::ErrorKind::kBodyTooLarge,
       "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = Run(get("/items/1") + c.input + get("/items/2"));
    const bool goesOn = c.kind == base::ErrorKind::kGeneric;
    EXPECT_EQ(bool(err), !goesOn) << err.message();
    if (err) {
      EXPECT_EQ(err.kind(), c.kind);
    }
    // If serving goes on there are three replies: the first item, the 413 and the second item.
    // Otherwise the fault's reply is the last.
    ASSERT_EQ(replies_.size(), goesOn ? 3u : 2u);
    if (goesOn) {
      EXPECT_EQ(replies_[2].Body, "item 2");
    }
    EXPECT_EQ(replies_[1].Status, c.status);
    EXPECT_TRUE(replies_[1].Header("Ostrevan-Plugin-Error-Code").starts_with(c.codePrefix))
        << replies_[1].Header("Ostrevan-Plugin-Error-Code");
  }
  // Exactly at the limit is fine.
  EXPECT_FALSE(Run(post("/echo/1", "1234567890")));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].Body, "1234567890");
}

TEST_F(ServeFixture, BuiltinRoutesAreOptInAndNeverHideARoute) {
  // Neither option is set yet, so both paths are unknown.
  EXPECT_FALSE(Run(get("/version") + get("/health")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].Status, 404);
  EXPECT_EQ(replies_[1].Status, 404);

  options_.VersionReport = [] { return std::string(R"({"version":"1.2.3"})"); };
  options_.HealthRoute = true;
  // The query takes no part in the match: "/health?deep=1" still finds the built-in.
  EXPECT_FALSE(Run(get("/version") + get("/health?deep=1")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].Status, 200);
  EXPECT_EQ(replies_[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(replies_[0].Body, R"({"version":"1.2.3"})");
  EXPECT_EQ(replies_[1].Body, R"({"status":"ok"})");

  protocol::Route ownHealth{"/health", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                              return {textResponse("mine"), {}};
                            }};
  // Both options are still on, yet the registered route answers, because the built-ins come after
  // all routes.
  EXPECT_FALSE(Run(get("/health"), {&ownHealth}));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].Body, "mine");
}

TEST_F(ServeFixture, HandlerFramingHeadersCannotBreakTheStream) {
  items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
    const std::string id = (*req.PathParams)["id"];
    // Item 1 pairs a 204 with a body. A 204 ends at its header block, so body bytes sent after it
    // would be read as the start of the next reply.
    auto res = textResponse("body of " + id, id == "1" ? 204 : 200);
    // The same field is set in two spellings with two values, and neither 99 nor 1 fits the 9
    // bytes of "body of 2". The loop must drop them all and frame the reply by the real length.
    res->Headers.SetKeyValue("content-length", "99");
    res->Headers.SetKeyValue("transfer-encoding", "chunked");
    res->Headers.SetKeyValue("Content-Length", "1");
    return {res, {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/items/2") + get("/items/3")));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0].Status, 204);
  EXPECT_EQ(replies_[0].Body, "");
  EXPECT_EQ(replies_[1].Body, "body of 2");
  EXPECT_EQ(replies_[1].Headers.count("content-length"), 0u);
  EXPECT_EQ(replies_[1].Headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(replies_[2].Body, "body of 3");
}

TEST_F(ServeFixture, ResponseBodyReadErrorGives500) {
  items_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
    auto res = std::make_shared<Response>();
    // The first read fails before giving any bytes. The loop can then still answer with a 500, and
    // the stream stays in step for the next request.
    res->Body = std::make_shared<testsupport::ScriptedSource>(
        std::vector<testsupport::ScriptedSource::Step>{{"", base::Error("disk gone")}});
    return {res, {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/echo/2")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].Status, 500);
  EXPECT_EQ(replies_[0].Body, "disk gone");
  EXPECT_EQ(replies_[1].Status, 200);
}

// Saves and restores the process's SIGTERM action.
class ScopedSigterm {
 public:
  explicit ScopedSigterm(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Keeps the whole old action, flags and mask included, for the destructor to put back.
    sigaction(SIGTERM, &action, &saved_);
  }
  ~ScopedSigterm() { sigaction(SIGTERM, &saved_, nullptr); }
  // A copy would restore the saved action a second time, perhaps over a newer one.
  ScopedSigterm(const ScopedSigterm&) = delete;
  ScopedSigterm& operator=(const ScopedSigterm&) = delete;

 private:
  struct sigaction saved_;
};

// A function of our own and not SIG_IGN: its address tells the tests which action is installed,
// and a SIGTERM that reaches it does not end the test process.
void ignoreSignal(int) {}

TEST_F(ServeFixture, SigtermEndsTheLoopAfterTheRequestInHand) {
  ScopedSigterm outer(ignoreSignal);
  options_.StopOnSigterm = true;
  items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
    // The signal's handler has run by the time raise returns, so the stop is already requested
    // while this request is in hand. Its answer must still go out, but the second request, though
    // already in the input, must not be served.
    raise(SIGTERM);
    return {textResponse("done " + (*req.PathParams)["id"]), {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/items/2")));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].Body, "done 1");

  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &ignoreSignal);  // Serve put the old action back
}

// ServeStdio holds a stop around Serve's own, for its last write: a SIGTERM
// then must still be caught, not end the process.
TEST(StopSignals, NestedStopsKeepTheHandlerUntilTheOutermostEnds) {
  ScopedSigterm outer(ignoreSignal);
  struct sigaction now {};
  {
    serve::internal::StopSignals first;
    const int pipeFd = serve::internal::stopPipeFd();
    ASSERT_GE(pipeFd, 0);
    {
      serve::internal::StopSignals second;
      // The inner stop shares the outer one's pipe, so a wait on that descriptor stays valid when
      // the inner one ends.
      EXPECT_EQ(serve::internal::stopPipeFd(), pipeFd);
    }
    // The inner stop has ended, but the outer still needs the handler: neither the test's action
    // nor the default may be back yet.
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, &ignoreSignal);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_EQ(serve::internal::stopPipeFd(), pipeFd);
    EXPECT_FALSE(serve::internal::stopRequested());
    raise(SIGTERM);
    EXPECT_TRUE(serve::internal::stopRequested());
    // A stop request also makes the pipe readable, which is what wakes a wait on it. The timeout
    // of 0 only looks and does not block.
    pollfd p{pipeFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
  }
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &ignoreSignal);
  // Without a living stop there is no pipe to wait on.
  EXPECT_EQ(serve::internal::stopPipeFd(), -1);
}

// A plugin started without standard input (or error) must not find the stop
// pipe on descriptor 0: it would read the pipe as its requests.
TEST(StopSignals, ThePipeNeverTakesAStandardDescriptor) {
  // Run in a child because the closed descriptors would otherwise stay closed for the rest of the
  // test process.
  testsupport::RunInChild([] {
    // A new descriptor gets the lowest free number, so after these two closes a plain pipe would
    // land on 0 and 2.
    ASSERT_EQ(close(STDIN_FILENO), 0);
    ASSERT_EQ(close(STDERR_FILENO), 0);
    ScopedSigterm outer(ignoreSignal);
    serve::internal::StopSignals stop;
    EXPECT_GT(serve::internal::stopPipeFd(), STDERR_FILENO);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1);  // both still closed
    EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD), -1);
    raise(SIGTERM);
    pollfd p{serve::internal::stopPipeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
  });
}

TEST(StopAwareFdInput, SigtermWakesABlockedWaitForTheNextRequest) {
  ScopedSigterm outer(ignoreSignal);
  const auto [readEnd, writeEnd] = testsupport::NewPipe();
  const std::string request = get("/health");
  ASSERT_FALSE(base::WriteAll(writeEnd.get(), request, "write").err);
  auto out = std::make_shared<base::StringOutputStream>();
  // Input comes from a real descriptor, since a wait in poll or read is what the signal must
  // break; the output stays in memory to be checked.
  http::serverHTTP server(std::make_shared<serve::StopAwareFdInput>(readEnd.get()), out);
  serve::ServeOptions options;
  options.HealthRoute = true;

  // The delay leaves the loop time to answer the one request and block waiting for the next. The
  // thread joins itself at the end of the test.
  std::jthread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Sent to the process, so either thread may run the handler. The blocked wait therefore cannot
    // count on being interrupted itself and has to be woken through the stop pipe.
    kill(getpid(), SIGTERM);
  });
  // The write end stays open: only the signal ends the loop.
  EXPECT_FALSE(serve::Serve(server, {}, options));
  // Only the two ends are compared, because the generated request id in between differs from run
  // to run.
  EXPECT_TRUE(out->data().starts_with("HTTP/1.1 200 OK\r\n")) << out->data();
  EXPECT_TRUE(out->data().ends_with("\r\n\r\n{\"status\":\"ok\"}")) << out->data();
}

}  // namespace
