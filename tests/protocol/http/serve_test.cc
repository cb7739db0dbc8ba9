/*
 * Feeds complete HTTP request streams to the serve loop and checks the exact bytes it writes back.
 * Most tests go through a fixture whose Run builds a new server over in-memory streams, serves the
 * input until the loop ends and splits the output into Reply values for the test to compare.
 * Routes and options changed on the fixture take effect at the next Run and stay changed for later
 * ones in the same test. The remaining tests use real pipes, SIGTERM and descriptors 1 and 2; that
 * state belongs to the whole process, so scoped objects save it and put it back.
 */
#include "vesh/protocol/http/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace {

using protocol::Request;
using protocol::Response;

struct Reply {
  int status = 0;
  // Keys keep the case they were written in, so "content-length" and "Content-Length" are separate
  // entries. Looking up a missing key with [] yields an empty text, which makes a comparison fail
  // without a crash.
  std::map<std::string, std::string> headers;  // last value per key
  std::string body;
};

// Splits the output into responses as a client does. Every response that may
// have a body must be framed by Content-Length: without it the next response
// would be unreadable.
std::vector<Reply> parseReplies(const std::string& out) {
  std::vector<Reply> replies;
  std::size_t pos = 0;
  // At the top of each pass pos stands on the first byte of a status line; a pass consumes exactly
  // one response.
  while (pos < out.size()) {
    const std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "truncated header block: " << out.substr(pos);
      break;
    }
    Reply r;
    // Keeps the line break of the last header but not the blank line, so each line in head ends in
    // "\r\n" and the searches below find an end for it.
    std::string head = out.substr(pos, end - pos + 2);
    const std::size_t lineEnd = head.find("\r\n");
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three digits start
    // at index 9.
    r.status = std::stoi(head.substr(9, 3));
    for (std::size_t p = lineEnd + 2; p < head.size();) {
      const std::size_t e = head.find("\r\n", p);
      const std::string line = head.substr(p, e - p);
      const std::size_t colon = line.find(": ");
      r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      p = e + 2;
    }
    pos = end + 4;
    // If the server did write a body after such a status, its bytes would be taken for the next
    // status line here and the test would fail.
    if (r.status == 204 || r.status == 304) {  // never a body, whatever the headers say
      replies.push_back(std::move(r));
      continue;
    }
    if (!r.headers.count("Content-Length")) {
      ADD_FAILURE() << "response without Content-Length:\n" << head;
      break;
    }
    const std::size_t n = std::stoul(r.headers["Content-Length"]);
    // substr stops at the end of the output, so a body cut short comes back shorter than n; pos
    // then lies past the end and the loop finishes.
    r.body = out.substr(pos, n);
    pos += n;
    replies.push_back(std::move(r));
  }
  return replies;
}

// Sets no Content-Length, so the length found in a reply was supplied by the serving side and not
// by the handler.
std::shared_ptr<Response> textResponse(std::string body, protocol::ResponseStatus status = 200) {
  auto res = std::make_shared<Response>();
  res->Status = status;
  res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  return res;
}

// extraHeaders must consist of whole lines, each with its own "\r\n", because the blank line that
// ends the header block follows it directly.
std::string get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: plugin\r\n" + std::string(extraHeaders) +
         "\r\n";
}

// The declared length is the byte count of body, so body may itself contain blank lines or the
// text of another request.
std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: plugin\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A server over an in-memory request stream with a few routes; Run serves
// the given input and keeps what was written.
class ServeFixture : public ::testing::Test {
 protected:
  // The handlers are plain members that a test may replace before it calls Run, since routes are
  // registered only there.
  ServeFixture() {
    echo_.Path = "/echo/{id}";
    echo_.Handle = [this](Request& req) -> base::Result<std::shared_ptr<Response>> {
      // Keeps the id as the handler saw it, so a test can compare it with the X-Request-Id of the
      // reply.
      seen_.push_back(req.TransactionID);
      auto [body, err] = base::ReadAll(*req.Body);
      auto res = textResponse(body);
      res->Headers.SetKeyValue("X-Echo-Id", (*req.PathParams)["id"]);
      res->TransactionID = "handler-choice";  // the loop must override it
      return {res, {}};
    };
    // Digits only: "/items/42" matches, while "/items/4x" finds no route and gives a 404.
    items_.Path = "/items/{id:[0-9]+}";
    items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
      return {textResponse("item " + (*req.PathParams)["id"]), {}};
    };
    fail_.Path = "/fail";
    fail_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
      return {nullptr, base::Error("storage offline")};
    };
    options_.stopOnSigterm = false;
  }

  // Each call has its own server and streams, and replies_ holds the last run only, whereas seen_
  // keeps growing over several runs. The output is parsed even when Serve returns an error,
  // because the reply sent just before the loop stopped is what those tests look at. Routes in
  // extra are passed by pointer and must live until Run returns.
  base::Error Run(std::string input, std::vector<protocol::Route*> extra = {}) {
    auto out = std::make_shared<base::StringOutputStream>();
    http::serverHTTP server(std::make_shared<base::StringInputStream>(std::move(input)), out);
    server.RegisterRoutes({&echo_, &items_, &fail_});
    if (!extra.empty()) server.RegisterRoutes(std::span<protocol::Route* const>(extra));
    base::Error err = http::Serve(server, options_);
    replies_ = parseReplies(out->data());
    return err;
  }

  protocol::Route echo_, items_, fail_;
  http::ServeOptions options_;
  std::vector<std::string> seen_;  // transaction ids the echo handler saw
  std::vector<Reply> replies_;
};

TEST_F(ServeFixture, AnswersPipelinedRequestsInOrderEachFramedByLength) {
  // The first body is 28 bytes long. Were it cut at its blank line, "GET /x" would be served as a
  // request of its own and add a fifth reply.
  const std::string input = post("/echo/7", "hello\r\n\r\nGET /x HTTP/1.1\r\n\r\n") +
                            get("/items/42") + post("/echo/8", "") + get("/items/4x");
  EXPECT_FALSE(Run(input));
  ASSERT_EQ(replies_.size(), 4u);
  EXPECT_EQ(replies_[0].status, 200);
  // A body that looks like a request stays a body.
  EXPECT_EQ(replies_[0].body, "hello\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(replies_[0].headers["X-Echo-Id"], "7");
  EXPECT_EQ(replies_[1].body, "item 42");
  EXPECT_EQ(replies_[2].status, 200);
  EXPECT_EQ(replies_[2].headers["Content-Length"], "0");
  EXPECT_EQ(replies_[2].body, "");
  EXPECT_EQ(replies_[3].status, 404);
  for (const Reply& r : replies_) EXPECT_EQ(r.headers.count("Connection"), 0u);
}

// The items handler never touches the body, so the loop itself has to skip the unread bytes before
// it parses on. A leak would show as a third reply, "item 2".
TEST_F(ServeFixture, UnreadBodyDoesNotLeakIntoTheNextRequest) {
  // The handler ignores the body, which holds the text of a whole request.
  const std::string hidden = get("/items/2");
  EXPECT_FALSE(Run("POST /items/1 HTTP/1.1\r\nContent-Length: " + std::to_string(hidden.size()) +
                   "\r\n\r\n" + hidden + get("/items/3")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].body, "item 1");
  EXPECT_EQ(replies_[1].body, "item 3");
}

// The error text appears both in the code header and as the body, so one expected string checks
// the two. For an unmatched path the text includes the query as it was sent.
TEST_F(ServeFixture, ErrorsUseTheUniformErrorForm) {
  auto nullHandler =
      protocol::Route{"/null", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                        return {nullptr, {}};
                      }};
  auto interim =
      protocol::Route{"/interim", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                        return {textResponse("", 101), {}};
                      }};
  auto huge = protocol::Route{"/huge", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                                return {textResponse("", 1000), {}};
                              }};
  EXPECT_FALSE(Run(get("/nothing?q=1") + get("/fail") + get("/null") + get("/interim") +
                       get("/huge") + get("/items/9"),
                   {&nullHandler, &interim, &huge}));
  // In the order of the requests above; the sixth reply is a success and is checked separately.
  const struct {
    int status;
    std::string code;
  } want[] = {
      {404, "http: no route for path /nothing?q=1"},
      {500, "storage offline"},
      {500, "http: handler returned no response"},
      {500, "http: handler answered with interim status 101"},
      {500, "http: handler answered with invalid status 1000"},
  };
  ASSERT_EQ(replies_.size(), 6u);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(replies_[i].status, want[i].status);
    EXPECT_EQ(replies_[i].headers["Ostrevan-Plugin-Error-Code"], want[i].code);
    EXPECT_EQ(replies_[i].headers["Content-Type"], "text/plain");
    EXPECT_EQ(replies_[i].body, want[i].code);
  }
  EXPECT_EQ(replies_[5].status, 200);  // the loop goes on after each of them
}

// An error wins over the response returned with it, even though that response says 200. Its body
// is not lost: the three bytes "abc" follow the message as Base64, "YWJj".
TEST_F(ServeFixture, HandlerErrorKeepsItsResponseBodyInTheErrorForm) {
  fail_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
    return {textResponse("abc"), base::Error("half done")};
  };
  EXPECT_FALSE(Run(get("/fail")));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].body, "half done\nContent (Base64 Encoded):\nYWJj");
}

// After an unparsable line there is no telling where the next request starts, so the loop answers
// 400 and returns the error; "/items/2" gets no reply. The reply carries a generated id of 32
// characters, as no request supplied one.
TEST_F(ServeFixture, MalformedRequestGets400AndEndsTheLoop) {
  const base::Error err = Run(get("/items/1") + "NOT A REQUEST\r\n\r\n" + get("/items/2"));
  ASSERT_TRUE(err);
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].status, 200);
  EXPECT_EQ(replies_[1].status, 400);
  EXPECT_EQ(replies_[1].headers["Ostrevan-Plugin-Error-Code"], err.message());
  EXPECT_EQ(replies_[1].headers["X-Request-Id"].size(), 32u);
}

// Input that stops between two requests ends the loop without an error, but here it stops in the
// middle of a header name.
TEST_F(ServeFixture, InputEndingInsideARequestGets400) {
  EXPECT_TRUE(Run(get("/items/1") + "GET /items/2 HTTP/1.1\r\nHo"));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[1].status, 400);
}

// The echo handler puts "handler-choice" into its response, so equality with the id it saw also
// proves that the loop overrides the handler's value.
TEST_F(ServeFixture, RequestIdIsEchoedOrGenerated) {
  EXPECT_FALSE(Run(post("/echo/1", "a") +
                   "POST /echo/2 HTTP/1.1\r\nX-Request-Id: abc-123\r\nContent-Length: 0\r\n\r\n" +
                   post("/echo/3", "b")));
  ASSERT_EQ(replies_.size(), 3u);
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(replies_[1].headers["X-Request-Id"], "abc-123");
  EXPECT_EQ(seen_[1], "abc-123");
  // The first and third requests sent no X-Request-Id, so theirs are generated: 32 lower-case hex
  // digits, different for each request.
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const std::string& id = replies_[i].headers["X-Request-Id"];
    EXPECT_EQ(id, seen_[i]);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(seen_[0], seen_[2]);
}

TEST_F(ServeFixture, LimitsAnswer431And413AndEndTheLoop) {
  options_.maxHeaderBytes = 200;
  options_.maxBodyBytes = 10;
  // The 300 padding characters alone exceed the 200-byte limit, while the header block of a plain
  // get("/items/1") is only 39 bytes.
  const std::string bigHeader = get("/items/1", "X-Pad: " + std::string(300, 'p') + "\r\n");
  // Two chunks of 6 bytes make 12, over the limit of 10. No length is declared, so the excess
  // shows only while the chunks are read.
  const std::string chunked =
      "POST /echo/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
  const struct {
    std::string name, input;
    int status;
    std::string codePrefix;
  } cases[] = {
      {"header block", bigHeader, 431, "http: request header block too large"},
      {"declared body", post("/echo/1", "12345678901"), 413, "http: request body too large"},
      {"chunked body", chunked, 413, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The oversized request sits between two good ones: exactly two replies mean that the first
    // was served and the last was never reached.
    const base::Error err = Run(get("/items/1") + c.input + get("/items/2"));
    EXPECT_EQ(err.kind(), base::ErrorKind::kTooLarge);
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[1].status, c.status);
    EXPECT_TRUE(replies_[1].headers["Ostrevan-Plugin-Error-Code"].starts_with(c.codePrefix))
        << replies_[1].headers["Ostrevan-Plugin-Error-Code"];
  }
  // Exactly at the limit is fine.
  EXPECT_FALSE(Run(post("/echo/1", "1234567890")));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].body, "1234567890");
}

TEST_F(ServeFixture, BuiltinRoutesAreOptInAndNeverHideARoute) {
  EXPECT_FALSE(Run(get("/version") + get("/health")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].status, 404);
  EXPECT_EQ(replies_[1].status, 404);

  options_.versionReport = [] { return std::string(R"({"version":"1.2.3"})"); };
  options_.healthRoute = true;
  // Both options are on now, and the query "?deep=1" plays no part in matching the path.
  EXPECT_FALSE(Run(get("/version") + get("/health?deep=1")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].status, 200);
  EXPECT_EQ(replies_[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(replies_[0].body, R"({"version":"1.2.3"})");
  EXPECT_EQ(replies_[1].body, R"({"status":"ok"})");

  // healthRoute is still on from above, so this checks that a registered route takes precedence
  // over the built-in one for the same path.
  protocol::Route ownHealth{"/health", [](Request&) -> base::Result<std::shared_ptr<Response>> {
                              return {textResponse("mine"), {}};
                            }};
  EXPECT_FALSE(Run(get("/health"), {&ownHealth}));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].body, "mine");
}

TEST_F(ServeFixture, HandlerFramingHeadersCannotBreakTheStream) {
  items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
    const std::string id = (*req.PathParams)["id"];
    // Item 1 pairs status 204 with a body text, which must not reach the output, or the replies
    // after it would be misread.
    auto res = textResponse("body of " + id, id == "1" ? 204 : 200);
    // The lower-case spellings would survive a removal that compares names exactly. If the false
    // length of 1 got through, "body of 2" would be read as "b" and the rest taken for the next
    // response.
    res->Headers.SetKeyValue("content-length", "99");
    res->Headers.SetKeyValue("transfer-encoding", "chunked");
    res->Headers.SetKeyValue("Content-Length", "1");
    return {res, {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/items/2") + get("/items/3")));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0].status, 204);
  EXPECT_EQ(replies_[0].body, "");
  EXPECT_EQ(replies_[1].body, "body of 2");
  // Reply keys are case-sensitive, so this looks for the handler's lower-case copies only; the
  // proper Content-Length has already been used to split the output.
  EXPECT_EQ(replies_[1].headers.count("content-length"), 0u);
  EXPECT_EQ(replies_[1].headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(replies_[2].body, "body of 3");
}

// A clean 500 is possible only if the body is read before any of the response head is written;
// once a status line is out, it can't be taken back.
TEST_F(ServeFixture, ResponseBodyReadErrorGives500) {
  struct FailingBody : base::InputStream {
    base::Result<std::size_t> Read(std::span<char>) override {
      return {0, base::Error("disk gone")};
    }
  };
  items_.Handle = [](Request&) -> base::Result<std::shared_ptr<Response>> {
    auto res = std::make_shared<Response>();
    res->Body = std::make_shared<FailingBody>();
    return {res, {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/echo/2")));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].status, 500);
  EXPECT_EQ(replies_[0].body, "disk gone");
  EXPECT_EQ(replies_[1].status, 200);
}

// Saves and restores the process's SIGTERM action.
class ScopedSigterm {
 public:
  explicit ScopedSigterm(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, &saved_);
  }
  ~ScopedSigterm() { sigaction(SIGTERM, &saved_, nullptr); }
  // A copy would restore the saved action a second time, perhaps after another handler had been
  // installed.
  ScopedSigterm(const ScopedSigterm&) = delete;
  ScopedSigterm& operator=(const ScopedSigterm&) = delete;

 private:
  struct sigaction saved_;
};

// Does nothing, but has an address to compare against, and keeps a SIGTERM that arrives outside
// Serve from ending the test process, as the default action would.
void ignoreSignal(int) {}

TEST_F(ServeFixture, SigtermEndsTheLoopAfterTheRequestInHand) {
  ScopedSigterm outer(ignoreSignal);
  options_.stopOnSigterm = true;
  items_.Handle = [](Request& req) -> base::Result<std::shared_ptr<Response>> {
    // raise returns only after the handler has run in this thread, so the stop is already
    // requested when the response is handed back. That response must still be written, while
    // "/items/2", though already in the input, is not served.
    raise(SIGTERM);
    return {textResponse("done " + (*req.PathParams)["id"]), {}};
  };
  EXPECT_FALSE(Run(get("/items/1") + get("/items/2")));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].body, "done 1");

  struct sigaction now {};
  // A null new action changes nothing and only reads the current one.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &ignoreSignal);  // Serve put the old action back
}

TEST(StopAwareFdInput, SigtermWakesABlockedWaitForTheNextRequest) {
  // Declared before the thread, so it is destroyed after the thread has been joined; a late signal
  // still meets a harmless handler.
  ScopedSigterm outer(ignoreSignal);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string request = get("/health");
  // The short request fits into the pipe's buffer, so this write doesn't block although nobody
  // reads yet.
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto out = std::make_shared<base::StringOutputStream>();
  http::serverHTTP server(std::make_shared<http::StopAwareFdInput>(fds[0]), out);
  // stopOnSigterm keeps its default here, and the test depends on that default being on.
  http::ServeOptions options;
  options.healthRoute = true;

  // The delay gives the loop time to answer the request and block on the empty pipe. A signal sent
  // to the process may be handled by any thread that doesn't block it, so the wake-up can't count
  // on interrupting the serving thread.
  std::jthread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGTERM);
  });
  EXPECT_FALSE(http::Serve(server, options));  // the write end stays open: only the signal ends it
  const auto replies = parseReplies(out->data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, R"({"status":"ok"})");
  close(fds[0]);
  close(fds[1]);
}

TEST(StopAwareFdInput, ReadsUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // Closing the only write end is what makes the reader see the end of input after 3 bytes;
  // otherwise ReadAll would wait for ever.
  close(fds[1]);
  http::StopAwareFdInput in(fds[0]);
  auto [all, err] = base::ReadAll(in);
  EXPECT_FALSE(err);
  EXPECT_EQ(all, "abc");
  close(fds[0]);
}

// Points descriptors 1 and 2 at files of a temporary directory for one test.
class ScopedStdFiles {
 public:
  ScopedStdFiles() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/serve_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Text still buffered belongs to the old destinations, so it is flushed before the descriptors
    // change.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    redirect(1, dir_ + "/out");
    redirect(2, dir_ + "/err");
  }
  ~ScopedStdFiles() {
    // Flushing comes first so that leftover test output lands in the file and not on the real
    // standard output. The files go before the directory, since rmdir removes only an empty one.
    std::cout.flush();
    std::fflush(stdout);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    unlink((dir_ + "/out").c_str());
    unlink((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }
  ScopedStdFiles(const ScopedStdFiles&) = delete;
  ScopedStdFiles& operator=(const ScopedStdFiles&) = delete;

  // Opens the file separately and flushes nothing, so the caller must flush stdout first. A file
  // that can't be opened reads as empty text.
  std::string Read(const char* name) const {
    std::string data;
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) data.push_back(static_cast<char>(c));
    if (f != nullptr) std::fclose(f);
    return data;
  }

 private:
  static void redirect(int target, const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 closes what target referred to and makes it share the open file, so fd itself is no
    // longer needed.
    dup2(fd, target);
    close(fd);
  }
  std::string dir_;
  int savedOut_ = -1, savedErr_ = -1;
};

TEST(ProtectStdout, StrayPrintsGoToStandardErrorUntilRestored) {
  ScopedStdFiles files;
  // This may still sit in the stdio buffer when ProtectStdout runs. It must be flushed to the old
  // descriptor 1 first, or it would turn up in "err".
  std::printf("before;");
  {
    // The guard puts standard output back when it is destroyed at the end of this block, which is
    // why "after;" reaches "out" again.
    auto [guard, err] = http::ProtectStdout();
    ASSERT_FALSE(err);
    std::printf("printf;");
    std::cout << "cout;";
    // Bypasses both stdio and iostream, so it is diverted only if descriptor 1 itself has been
    // redirected.
    ASSERT_EQ(write(1, "write;", 6), 6);
    ASSERT_FALSE(guard.Stream()->Write("protocol;"));
    const int fd = fcntl(1, F_GETFD);
    EXPECT_EQ(fd & FD_CLOEXEC, 0);  // descriptor 1 stays inheritable
  }
  std::printf("after;");
  std::fflush(stdout);
  EXPECT_EQ(files.Read("out"), "before;protocol;after;");
  const std::string err = files.Read("err");
  // Only presence is checked, not order, because the three ways of printing are buffered
  // differently.
  for (const char* stray : {"printf;", "cout;", "write;"}) {
    SCOPED_TRACE(stray);
    EXPECT_NE(err.find(stray), std::string::npos) << err;
  }
}

// A default-constructed guard protects nothing, so ServeStdio must return an error instead of
// serving over an unprotected standard output.
TEST(ProtectStdout, ServeStdioRefusesAnEmptyGuard) {
  const http::ProtectedStdout none;
  EXPECT_EQ(http::ServeStdio(std::span<protocol::Route* const>(), none, {}).message(),
            "http: standard output is not protected");
}

}  // namespace
