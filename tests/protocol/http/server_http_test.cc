/*
 * Feeds scripted bytes to an HTTP server and checks the requests it builds, the errors it returns
 * and the bytes it writes to a string stream. Many tests share one small fixture that joins an
 * in-memory input, a server and a captured output, and they pull requests one at a time. Requests
 * come off a single stream, so the order of the calls must follow the order of the scripted text.
 * Tests that expect an error call ReceiveRequest directly, because the fixture's next() reports an
 * error as a test failure.
 */
#include "vesh/protocol/http/server_http.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"

namespace http {
namespace {

using ::testing::HasSubstr;

using protocol::Request;
using protocol::Route;
using testsupport::BytesSource;

// Drains the body to its end. A missing stream gives "<absent>" rather than "", so that a null
// Body cannot pass for an empty one in the callers' comparisons.
std::string readBody(Request& req) {
  EXPECT_NE(req.Body, nullptr);
  if (!req.Body) return "<absent>";
  auto [text, err] = base::ReadAll(*req.Body);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// One server over a fixed input text. The output stream is kept here as well, so that a test can
// look at what the server wrote.
struct ServerOver {
  explicit ServerOver(std::string input)
      : out(std::make_shared<base::StringOutputStream>()),
        server(GetServer(BytesSource(std::move(input)), out)) {}
  // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
  // failure the request is still returned and may be null, so a test that must not crash checks it
  // with ASSERT_NE first.
  std::shared_ptr<Request> next() {
    auto [req, err] = server->ReceiveRequest();
    EXPECT_FALSE(err) << err.message();
    return req;
  }
  // Must stay declared before server: members are initialised in declaration order, and the
  // initialiser of server passes out to GetServer.
  std::shared_ptr<base::StringOutputStream> out;
  std::shared_ptr<protocol::Server> server;
};

TEST(ServerHTTP, WithoutRoutesNothingIsAttached) {
  ServerOver s("GET /items/1 HTTP/1.1\r\n\r\n");
  auto req = s.next();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->Path, "/items/1");
  EXPECT_EQ(req->Route, nullptr);
  // No value means that no route matched. A route that matches without parameters gives an empty
  // map instead, as the last request of the next test shows.
  EXPECT_FALSE(req->PathParams.has_value());
}

TEST(ServerHTTP, MatchesRoutesInRegistrationOrder) {
  // The server hands back the very pointers it was given, so the routes are declared before it and
  // outlive it.
  Route items{"/items/{id}", nullptr};
  Route ax{"/a/{x}", nullptr};
  // Also fits GET /a/b, but "/a/{x}" is registered earlier and wins with x = "b". An exact text
  // gets no preference over a parameter.
  Route ab{"/a/b", nullptr};
  Route noSlash{"items/{id}", nullptr};
  Route unclosed{"/u/{id", nullptr};
  // Matched by /a%2Fb%2Fc: the path is decoded for matching and so has the three segments a, b and
  // c, while Path keeps the escaped text. The earlier "/a/{x}" does not take it, as a parameter
  // does not reach across a slash.
  Route slashes{"/a/b/c", nullptr};
  ServerOver s(
      "GET /items/42?full=1 HTTP/1.1\r\n\r\n"
      "GET /items/42/ HTTP/1.1\r\n\r\n"
      "GET /items/ HTTP/1.1\r\n\r\n"
      "GET /a/b HTTP/1.1\r\n\r\n"
      "GET /u/{id HTTP/1.1\r\n\r\n"
      "GET /a%2Fb%2Fc HTTP/1.1\r\n\r\n");
  s.server->RegisterRoutes({&items, &ax});
  s.server->RegisterRoutes({&ab, &noSlash, &unclosed, &slashes});  // appended after the first

  auto req = s.next();
  // Path keeps the query, yet the id below is "42" and not "42?full=1", so matching leaves the
  // query out.
  EXPECT_EQ(req->Path, "/items/42?full=1");
  EXPECT_EQ(req->Route, &items);  // the caller's own record
  EXPECT_EQ(req->PathParams, (std::map<std::string, std::string>{{"id", "42"}}));
  // The query text full=1 is not parsed into Params at this stage.
  EXPECT_TRUE(req->Params.empty());
  EXPECT_EQ(req->TransactionID, "");
  // A trailing slash is not ignored, and a parameter does not match an empty segment.
  for (const char* path : {"/items/42/", "/items/"}) {
    SCOPED_TRACE(path);
    req = s.next();
    EXPECT_EQ(req->Path, path);
    EXPECT_EQ(req->Route, nullptr);
    EXPECT_FALSE(req->PathParams.has_value());
  }
  req = s.next();
  EXPECT_EQ(req->Route, &ax);
  EXPECT_EQ(req->PathParams, (std::map<std::string, std::string>{{"x", "b"}}));
  req = s.next();  // even its own text does not match the unclosed template
  EXPECT_EQ(req->Path, "/u/{id");
  EXPECT_EQ(req->Route, nullptr);
  req = s.next();
  EXPECT_EQ(req->Path, "/a%2Fb%2Fc");
  EXPECT_EQ(req->Route, &slashes);
  EXPECT_EQ(req->PathParams, (std::map<std::string, std::string>{}));
}

TEST(ServerHTTP, BuildsRequestFields) {
  ServerOver s(
      "POST /p HTTP/1.1\r\nHost: h\r\ncontent-type: text/plain\r\nPragma: no-cache\r\n"
      "X-Request-Id: abc\r\nContent-Length: 2\r\n\r\nhi");
  auto req = s.next();
  ASSERT_NE(req, nullptr);
  // Host is taken out of the headers, so code that looks for it there finds nothing.
  EXPECT_EQ(req->Headers.count("Host"), 0u);
  // Sent as content-type and found under the canonical spelling.
  EXPECT_EQ(req->Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(req->Headers.GetKeyValue("Cache-Control"), "no-cache");
  EXPECT_EQ(req->Headers.GetKeyValue("X-Request-Id"), "abc");
  EXPECT_EQ(req->TransactionID, "");  // the header is only a header
  EXPECT_EQ(readBody(*req), "hi");
}

TEST(ServerHTTP, PipelinedRequestsThenEndOfInput) {
  ServerOver s("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  auto one = s.next();
  EXPECT_EQ(one->Path, "/one");
  EXPECT_EQ(readBody(*one), "");  // present and empty without framing
  EXPECT_EQ(s.next()->Path, "/two");
  // Asking again after the end must give the same answer each time, with a null request beside the
  // error.
  for (int i = 0; i < 3; ++i) {
    auto [req, err] = s.server->ReceiveRequest();
    EXPECT_EQ(req, nullptr);
    EXPECT_TRUE(err.IsEndOfInput());
  }
}

// The server refills the record of the previous request only once its
// caller let go of it: a request kept, or the body stream of one, keeps what
// it held while the server reads on.
TEST(ServerHTTP, KeptRequestsAndBodiesAreNeverRefilled) {
  ServerOver s(
      "POST /kept HTTP/1.1\r\nX-A: first-value-longer-than-inline\r\nContent-Length: 5\r\n\r\n"
      "kept!"
      "POST /dropped HTTP/1.1\r\nX-A: second-value-longer-than-inline\r\n"
      "Content-Length: 7\r\n\r\ndropped"
      "POST /body-kept HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
      "POST /last HTTP/1.1\r\nX-A: last\r\nContent-Length: 4\r\n\r\nlast");
  std::shared_ptr<Request> kept = s.next();
  // A second reference to the same stream, compared with kept->Body later to show that the server
  // did not swap the stream of a request still held.
  const std::shared_ptr<base::InputStream> keptBody = kept->Body;
  // The temporary shared_ptr dies at the end of this statement. The raw pointer serves only as an
  // address to compare, and must not be dereferenced.
  const Request* dropped = s.next().get();  // let go of at once
  // Only the body survives this statement; its request is let go. The server may then reuse the
  // request record, but must give it another body stream.
  std::shared_ptr<base::InputStream> bodyAlone = s.next()->Body;
  std::shared_ptr<Request> last = s.next();

  EXPECT_EQ(last.get(), dropped) << "a request nobody holds is reused";
  EXPECT_EQ(kept->Path, "/kept");
  EXPECT_EQ(kept->Headers.GetKeyValues("X-A"),
            std::vector<std::string>{"first-value-longer-than-inline"});
  EXPECT_EQ(kept->Headers.GetKeyValue("Content-Length"), "5");
  EXPECT_EQ(kept->Body, keptBody);
  // Its unread body was skipped, as a body always is; it must not have been
  // restarted as a later request's, whose bytes it would take.
  EXPECT_EQ(readBody(*kept), "");
  // Read before the body of last on purpose: had this stream been restarted for the last request,
  // it would return "last" here and leave nothing for the final check.
  EXPECT_EQ(base::ReadAll(*bodyAlone).value, "");
  EXPECT_EQ(last->Path, "/last");
  EXPECT_EQ(last->Headers.GetKeyValues("X-A"), std::vector<std::string>{"last"});
  EXPECT_EQ(readBody(*last), "last");
}

TEST(ServerHTTP, FailuresLeaveTheServerUsable) {
  // Three inputs in one: a complete request with a bad version, a good one, and one that stops in
  // the middle of a header line.
  ServerOver s("GET / HTTP/9.9\r\n\r\nGET /ok HTTP/1.1\r\n\r\nGET /cut HTTP/1.1\r\nA: ");
  auto [bad, err] = s.server->ReceiveRequest();
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err.message(), R"(malformed HTTP version "HTTP/9.9")");
  // The rejected request was consumed up to its blank line, so reading goes on at the next request
  // line.
  EXPECT_EQ(s.next()->Path, "/ok");
  // Input that ends inside a started request is an unexpected end. The next call finds no bytes at
  // all and reports a plain end of input.
  EXPECT_TRUE(s.server->ReceiveRequest().err.IsUnexpectedEnd());
  EXPECT_TRUE(s.server->ReceiveRequest().err.IsEndOfInput());
}

// A body its handler never read must not be taken for the next request: the
// sender of a body would otherwise choose what the server sees next.
TEST(ServerHTTP, UnreadBodyIsSkippedBeforeTheNextRequest) {
  // This text is 22 bytes long, which is the chunk size 16 in hexadecimal used below. Changing the
  // text means changing that chunk size too; the Content-Length follows by itself.
  const std::string smuggled = "GET /evil HTTP/1.1\r\n\r\n";
  ServerOver s("POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
               "\r\n\r\n" + smuggled +
               "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n16\r\n" +
               smuggled +
               "\r\n0\r\n\r\n"
               "GET /c HTTP/1.1\r\n\r\n");
  auto a = s.next();
  EXPECT_EQ(a->Path, "/a");
  auto b = s.next();
  EXPECT_EQ(b->Path, "/b");
  char first[3];
  // Takes exactly the first chunk, so the next call has to skip the 22-byte chunk and the closing
  // zero chunk, starting from the middle of the body.
  ASSERT_EQ(b->Body->Read(first).value, 3u);  // read part of it only
  auto c = s.next();
  EXPECT_EQ(c->Path, "/c");
  char rest[8];
  EXPECT_TRUE(a->Body->Read(rest).err.IsEndOfInput());  // skipped bodies are at their end
  EXPECT_TRUE(b->Body->Read(rest).err.IsEndOfInput());
}

TEST(ServerHTTP, TruncatedUnreadBodyFailsTheNextCallAndEveryLaterOne) {
  ServerOver s("POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // The header block is complete, so the request itself is delivered; the 7 missing body bytes
  // show only when the next call tries to skip the body.
  EXPECT_EQ(s.next()->Path, "/a");
  // The failure sticks: later calls repeat the unexpected end instead of turning to a plain end of
  // input, unlike input cut inside a header block.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.server->ReceiveRequest().err.IsUnexpectedEnd());
}

// Whatever follows a body that failed is the rest of that body as its sender
// framed it; read as a request, it would be one the sender never made.
TEST(ServerHTTP, AFailedBodyStopsReadingUntilNewStreams) {
  // A well-formed request placed right behind the broken body. If the server went on reading after
  // the failure, it would return this one instead of an error.
  const std::string hidden = "GET /admin/delete-all HTTP/1.1\r\n\r\n";
  const struct {
    std::string name, request, want;
    bool readBody;  // by the handler, else skipped by the next call
  } cases[] = {
      {"bad chunk size, read", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       R"(http: malformed chunk size "zz")", true},
      {"bad chunk size, skipped", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       R"(http: malformed chunk size "zz")", false},
      {"bad chunk end, read",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX\r\n",
       "http: malformed chunked encoding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOver s(c.request + hidden);
    auto a = s.next();
    ASSERT_NE(a, nullptr);
    // When the handler reads, it meets the error first and the server must still remember it.
    // Otherwise the next call runs into the error itself while skipping.
    if (c.readBody) {
      EXPECT_EQ(base::ReadAll(*a->Body).err.message(), c.want);
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto [req, err] = s.server->ReceiveRequest();
      EXPECT_EQ(req, nullptr);
      EXPECT_EQ(err.message(), c.want);
    }
    // New streams clear the remembered failure, and the hidden request left in the old input is
    // not seen again.
    s.server->SetReqRespStream(BytesSource("GET /fresh HTTP/1.1\r\n\r\n"), s.out);
    EXPECT_EQ(s.next()->Path, "/fresh");
  }
}

TEST(ServerHTTP, LimitsApplyWhenSet) {
  ServerOver s("GET / HTTP/1.1\r\nA: " + std::string(100, 'a') + "\r\n\r\n");
  // The A line alone takes 105 bytes with its line ending, well over 64. The cast is unchecked and
  // relies on GetServer building a serverHTTP.
  static_cast<serverHTTP&>(*s.server).SetLimits(64, 0);
  const base::Error err = s.server->ReceiveRequest().err;
  EXPECT_EQ(err.kind(), base::ErrorKind::kHeaderTooLarge);
  EXPECT_EQ(err.message(), "http: request header block too large");
}

TEST(ServerHTTP, TwoServersOverTheSameStreamsAreIndependent) {
  auto in = BytesSource("GET /x HTTP/1.1\r\n\r\n");
  auto out = std::make_shared<base::StringOutputStream>();
  ServerHTTPFactory factory;
  auto first = factory.GetServer(in, out);
  auto second = factory.GetServer(in, out);
  ASSERT_NE(first, second);
  EXPECT_NE(dynamic_cast<serverHTTP*>(first.get()), nullptr);
  Route x{"/x", nullptr};
  first->RegisterRoutes({&x});
  // The second server has to read first: the check at the end of this test relies on its reader
  // having emptied the shared input.
  auto [req, err] = second->ReceiveRequest();
  ASSERT_FALSE(err);
  EXPECT_EQ(req->Route, nullptr);  // the routes are the first server's only
  // The second server's reader took the bytes; the first finds the stream at its end.
  EXPECT_TRUE(first->ReceiveRequest().err.IsEndOfInput());
}

TEST(ServerHTTP, SetReqRespStreamKeepsRoutesAndDropsReadAhead) {
  auto out1 = std::make_shared<base::StringOutputStream>();
  auto server =
      GetServer(BytesSource("GET /old/1 HTTP/1.1\r\n\r\nGET /old/2 HTTP/1.1\r\n\r\n"), out1);
  Route route{"/{dir}/{n}", nullptr};
  server->RegisterRoutes({&route});
  auto [first, err1] = server->ReceiveRequest();
  ASSERT_FALSE(err1);
  EXPECT_EQ(first->Path, "/old/1");  // "/old/2" now sits in the buffered reader

  auto out2 = std::make_shared<base::StringOutputStream>();
  // Replaces both streams at once. The registered routes stay, but bytes already buffered from the
  // old input are dropped with it.
  server->SetReqRespStream(BytesSource("GET /new/3 HTTP/1.1\r\n\r\n"), out2);
  auto [req, err] = server->ReceiveRequest();
  ASSERT_FALSE(err);
  EXPECT_EQ(req->Path, "/new/3");
  EXPECT_EQ(req->Route, &route);
  EXPECT_EQ(req->PathParams, (std::map<std::string, std::string>{{"dir", "new"}, {"n", "3"}}));
  EXPECT_TRUE(server->ReceiveRequest().err.IsEndOfInput());  // "/old/2" is gone

  protocol::Response res;
  res.Status = protocol::PathNotFound;
  res.TransactionID = "t-1";
  EXPECT_FALSE(server->SendResponse(res));
  EXPECT_EQ(out1->data(), "");
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the whole text.
  EXPECT_EQ(out2->data().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out2->data();
  // TransactionID goes out as X-Request-Id. The reverse does not hold for requests, where that
  // header leaves TransactionID empty.
  EXPECT_THAT(out2->data(), HasSubstr("X-Request-Id: t-1\r\n"));
}

TEST(ServerHTTP, RequestsCarryTheirMethodAndVersion) {
  // HTTP/1.0 is accepted beside 1.1, and a method outside the common set, even one with a hyphen,
  // is passed on unchanged.
  ServerOver s("DELETE /a HTTP/1.1\r\n\r\nGET /b HTTP/1.0\r\n\r\nM-SEARCH /c HTTP/1.1\r\n\r\n");
  const struct {
    std::string method, version;
  } want[] = {{"DELETE", "HTTP/1.1"}, {"GET", "HTTP/1.0"}, {"M-SEARCH", "HTTP/1.1"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.method);
    auto req = s.next();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Method, w.method);
    EXPECT_EQ(req->Version, w.version);
  }
}

TEST(ServerHTTP, SendsContinueAndResponsesWithOptions) {
  ServerOver s("");
  auto& server = static_cast<serverHTTP&>(*s.server);
  EXPECT_FALSE(server.SendContinue());
  protocol::Response res;
  res.Status = protocol::Ok;
  res.TransactionID = "t";
  res.Headers.SetKeyValue("Content-Length", "2");
  res.Body = BytesSource("ok");
  // With body off, the two bytes "ok" are left out while Content-Length: 2 still goes out, as in
  // an answer to HEAD. The Content-Type, which is not set here, is filled in.
  EXPECT_FALSE(server.SendResponse(res, {.body = false}));
  EXPECT_EQ(s.out->data(),
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Request-Id: t\r\n\r\n");
  // Building a server without streams succeeds; the lack is reported as an error value by the call
  // that needs the stream.
  serverHTTP none(nullptr, nullptr);
  EXPECT_EQ(none.SendContinue().message(), "http: server has no output stream");
  EXPECT_EQ(none.SendResponse(res, {}).message(), "http: server has no output stream");
}

TEST(ServerHTTP, NullRouteIsSkipped) {
  ServerOver s("GET /a HTTP/1.1\r\n\r\n");
  Route a{"/a", nullptr};
  // The null entry comes first, so matching has to step over it to reach the real route.
  s.server->RegisterRoutes({nullptr, &a});
  EXPECT_EQ(s.next()->Route, &a);
}

TEST(ServerHTTP, MissingStreamsAreErrorsNotCrashes) {
  auto server = GetServer(nullptr, nullptr);
  EXPECT_EQ(server->ReceiveRequest().err.message(), "http: server has no input stream");
  protocol::Response res;
  EXPECT_EQ(server->SendResponse(res).message(), "http: server has no output stream");
}

TEST(ServerHTTP, ReadsOnFromAGivenBufferedReader) {
  auto buffered =
      std::make_shared<BufferedReader>(BytesSource("skip\r\nGET /after HTTP/1.1\r\n\r\n"), 4096);
  std::string spill;
  // This one read pulls the following request into the buffer as well. A server reading from the
  // source underneath would miss it, so it must go on from this reader.
  ASSERT_EQ(buffered->ReadLine(spill).value, "skip\r\n");  // the rest is read ahead
  auto server = GetServer(buffered, std::make_shared<base::StringOutputStream>());
  auto [req, err] = server->ReceiveRequest();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req->Path, "/after");
}

// A buffer of at least 4096 bytes is read through, not wrapped: what it
// read ahead past the first request stays in it for the next one. A smaller
// one is wrapped, and the requests still arrive whole and in order.
TEST(ServerHTTP, KeepsALargeEnoughBufferedReader) {
  const std::string second = "GET /b HTTP/1.1\r\n\r\n";
  // One size above the threshold, one exactly on it and one below.
  for (const std::size_t size : {std::size_t{8192}, std::size_t{4096}, std::size_t{16}}) {
    SCOPED_TRACE(size);
    auto buffered =
        std::make_shared<BufferedReader>(BytesSource("GET /a HTTP/1.1\r\n\r\n" + second), size);
    serverHTTP server(buffered, std::make_shared<base::StringOutputStream>());
    auto [a, errA] = server.ReceiveRequest();
    ASSERT_FALSE(errA) << errA.message();
    EXPECT_EQ(a->Path, "/a");
    if (size >= 4096) {
      // The 19 bytes of the second request must still sit in the caller's buffer. The small reader
      // is not checked, since a wrapping reader may already have taken them.
      EXPECT_EQ(buffered->Buffered(), second.size());
    }
    auto [b, errB] = server.ReceiveRequest();
    ASSERT_FALSE(errB) << errB.message();
    EXPECT_EQ(b->Path, "/b");
  }
}

TEST(ServerHTTP, OneBytePerReadStream) {
  // The source hands out one byte per read, so the request line, headers, chunk sizes and chunk
  // data each have to be put together from many short reads.
  auto server = GetServer(
      BytesSource("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
                  "GET /b HTTP/1.1\r\n\r\n",
                  1),
      std::make_shared<base::StringOutputStream>());
  auto [a, errA] = server->ReceiveRequest();
  ASSERT_FALSE(errA);
  EXPECT_EQ(readBody(*a), "ok");
  auto [b, errB] = server->ReceiveRequest();
  ASSERT_FALSE(errB);
  EXPECT_EQ(b->Path, "/b");
}

}  // namespace
}  // namespace http
