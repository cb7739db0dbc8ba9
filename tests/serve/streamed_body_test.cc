// Routes that stream their request body (RouteOptions::StreamBody): reads as
// bytes arrive, "100 Continue" on the first read, what the handler leaves
// unread, the limit, and the stream's end when the handler returns. Through
// the in-memory harness; the process tests (stream_process_test.py) add
// real pipes, sizes past a pipe's capacity and memory.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"

namespace {

using protocol::Request;
using ::testing::HasSubstr;

std::string chunkedWire(std::string_view body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::string_view part = body.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// "POST <path>" with `body` framed by its length or chunked.
std::string post(std::string_view path, std::string_view body, bool chunked,
                 std::string_view extra = {}) {
  std::string head = "POST " + std::string(path) + " HTTP/1.1\r\n" + std::string(extra);
  if (chunked) return head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedWire(body, 7);
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Reads up to `want` bytes of the body (all of it for npos) in small reads,
// so that the stream is read as it arrives rather than whole.
base::Result<std::string> readSome(Request& req, std::size_t want) {
  std::string got;
  char buf[5];
  while (got.size() < want) {
    const std::size_t n = std::min(sizeof buf, want - got.size());
    auto [read, err] = req.Body->Read(std::span<char>(buf, n));
    got.append(buf, read);
    if (err.IsEndOfInput()) break;
    if (err) return {got, err};
  }
  return {got, {}};
}

// POST /read/{n}: reads n bytes of its body ("all": all of it) and answers
// them; an error of the stream is answered by its kind.
protocol::Route readRoute(protocol::RouteOptions options = {}) {
  options.StreamBody = true;
  return {"POST /read/{n}",
          [](Request& req) -> serve::HandlerResult {
            const std::string& n = req.PathParams->at("n");
            auto [got, err] = readSome(req, n == "all" ? std::string::npos : std::stoul(n));
            if (err) return serve::ErrorResponse(err);
            return serve::TextResponse(protocol::Ok, got);
          },
          options};
}

// A bodiless GET after each case: the proof that the stream went on where
// the next request starts.
constexpr std::string_view kNext = "GET /read/0 HTTP/1.1\r\nX-Request-Id: next\r\n\r\n";

TEST(StreamBody, WhatTheHandlerLeavesIsDroppedAndTheNextRequestIsRead) {
  protocol::Route read = readRoute();
  serve::Harness h({&read});
  h.SetDelivery(3, 4096);  // the body arrives in pieces, as through a pipe
  const std::string body = "0123456789abcdefghij";
  const struct {
    const char* path;
    std::string_view want;
  } reads[] = {{"/read/all", body}, {"/read/9", "012345678"}, {"/read/0", ""}};
  for (const bool chunked : {false, true}) {
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(r.path) + (chunked ? " chunked" : " by length"));
      const serve::Exchange ex = h.Send(post(r.path, body, chunked) + std::string(kNext));
      ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
      EXPECT_EQ(ex.Responses[0].Status, 200);
      EXPECT_EQ(ex.Responses[0].Body, r.want);
      EXPECT_EQ(ex.Responses[0].Header("Connection"), "");
      EXPECT_EQ(ex.Responses[1].Header("X-Request-Id"), "next");
      EXPECT_FALSE(ex.ServeError);
    }
  }
}

TEST(StreamBody, ARestLongerThanTheDrainCapClosesAfterTheAnswer) {
  protocol::Route read = readRoute();
  serve::ServeOptions options;
  options.MaxDrainBytes = 10;
  serve::Harness h({&read}, options);
  const struct {
    const char* path;
    bool chunked;
    bool closes;
  } cases[] = {
      {"/read/10", false, false},  // 10 left: within the cap
      {"/read/9", false, true},    // 11 left, known from the length before reading
      {"/read/10", true, false},
      {"/read/9", true, true},  // found while draining
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.chunked ? " chunked" : " by length"));
    const serve::Exchange ex =
        h.Send(post(c.path, "01234567890123456789", c.chunked) + std::string(kNext));
    ASSERT_FALSE(ex.Responses.empty()) << ex.Wire;
    EXPECT_EQ(ex.Responses[0].Status, 200);
    EXPECT_EQ(ex.Responses[0].Header("Connection"), c.closes ? "close" : "");
    EXPECT_EQ(ex.Responses.size(), c.closes ? 1u : 2u);
    if (c.closes) {
      EXPECT_EQ(ex.ServeError.message(),
                "serve: request body to skip is longer than MaxDrainBytes (10)");
    } else {
      EXPECT_FALSE(ex.ServeError);
    }
  }
}

TEST(StreamBody, ContinueGoesOutOnTheFirstReadOnly) {
  protocol::Route read = readRoute();
  serve::Harness h({&read});
  const std::string expect = "Expect: 100-continue\r\n";
  // Read: the 100 comes, then the answer, and serving goes on.
  serve::Exchange ex = h.Send(post("/read/3", "abcdef", false, expect) + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Interim, std::vector<protocol::ResponseStatus>{100});
  EXPECT_EQ(ex.Responses[0].Body, "abc");
  // Not read: no 100, the answer at once and the end, since the client may
  // hold the body back and wait; nothing of the body is read.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    ex = h.Send(post("/read/0", "abcdef", chunked, expect) + std::string(kNext));
    ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
    EXPECT_TRUE(ex.Responses[0].Interim.empty());
    EXPECT_EQ(ex.Responses[0].Status, 200);
    EXPECT_EQ(ex.Responses[0].Header("Connection"), "close");
    EXPECT_FALSE(ex.ServeError);
  }
  // An HTTP/1.0 request's Expect is ignored; an empty body needs no 100.
  ex = h.Send("POST /read/all HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
  EXPECT_TRUE(ex.Responses[0].Interim.empty());
  EXPECT_EQ(ex.Responses[0].Body, "hi");
  ex = h.Send(post("/read/0", "", false, expect) + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_TRUE(ex.Responses[0].Interim.empty());
}

TEST(StreamBody, TheRouteLimitFailsTheReadAndIsAnswered413) {
  protocol::Route limited = readRoute({.MaxBodyBytes = 8});
  serve::Harness h({&limited});
  const struct {
    std::string_view body;
    bool chunked;
    int status;
    std::size_t answers;
  } cases[] = {
      {"01234567", true, 200, 2},    // exactly the limit
      {"012345678", true, 413, 2},   // found while read; the rest drained
      {"012345678", false, 413, 2},  // declared: refused before the handler
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + (c.chunked ? " chunked" : " by length"));
    const serve::Exchange ex = h.Send(post("/read/all", c.body, c.chunked) + std::string(kNext));
    ASSERT_EQ(ex.Responses.size(), c.answers) << ex.Wire;
    EXPECT_EQ(ex.Responses[0].Status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(ex.Responses[0].Header("Ostrevan-Plugin-Error-Code"),
                "serve: request body too large (over 8 bytes)");
    }
  }
}

TEST(StreamBody, NoLimitByDefaultWhileBufferedRoutesKeepTheirs) {
  protocol::Route streamed = readRoute();
  protocol::Route buffered{"POST /buffered", [](Request& req) {
                             return serve::TextResponse(protocol::Ok,
                                                        base::ReadAll(*req.Body).value);
                           }};
  serve::ServeOptions options;
  options.MaxBodyBytes = 16;
  serve::Harness h({&streamed, &buffered}, options);
  const std::string big(100, 'b');
  serve::Exchange ex = h.Send(post("/read/all", big, true) + post("/read/all", big, false));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Body, big);
  EXPECT_EQ(ex.Responses[1].Body, big);
  // A buffered route's chunked body still stops at the loop's limit.
  ex = h.Send(post("/buffered", big, true));
  ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 413);
  EXPECT_EQ(ex.Responses[0].Header("Connection"), "close");
  ex = h.Send(post("/buffered", "small", true) + post("/buffered", big, false));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Body, "small");
  EXPECT_EQ(ex.Responses[1].Status, 413);
}

TEST(StreamBody, AStreamKeptPastItsHandlerNeverReadsTheNextRequest) {
  std::shared_ptr<base::InputStream> kept;
  protocol::Route keep{"POST /keep",
                       [&](Request& req) {
                         kept = req.Body;
                         return serve::TextResponse(protocol::Ok, "kept");
                       },
                       {.StreamBody = true}};
  protocol::Route use{"GET /use", [&](Request&) {
                        char buf[64];
                        auto [n, err] = kept->Read(buf);
                        return serve::TextResponse(protocol::Ok,
                                                   std::to_string(n) + " " + err.message());
                      }};
  for (const bool duplex : {false, true}) {
    SCOPED_TRACE(duplex ? "full duplex" : "half duplex");
    keep.Options.FullDuplex = duplex;
    serve::Harness h({&keep, &use});
    const serve::Exchange ex =
        h.Send(post("/keep", "body", false) + "GET /use HTTP/1.1\r\n\r\nGET /use HTTP/1.1\r\n\r\n");
    ASSERT_EQ(ex.Responses.size(), 3u) << ex.Wire;
    EXPECT_EQ(ex.Responses[1].Body, "0 serve: request body read after its handler returned");
    EXPECT_EQ(ex.Responses[2].Body, ex.Responses[1].Body);
  }
}

TEST(StreamBody, FullDuplexAnswersBeforeTheRestIsRead) {
  const std::string body(64, 'x');
  for (const bool duplex : {false, true}) {
    SCOPED_TRACE(duplex ? "full duplex" : "half duplex");
    protocol::Route read = readRoute({.FullDuplex = duplex});
    // The body cut short after the handler's read: only a full-duplex route
    // has its answer out by then.
    const std::string wire = post("/read/4", body, false);
    serve::Harness h({&read});
    const serve::Exchange ex = h.Send(wire.substr(0, wire.size() - 10));
    ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
    EXPECT_EQ(ex.Responses[0].Status, duplex ? 200 : 400);
    EXPECT_EQ(ex.Responses[0].Body, duplex ? "xxxx" : ex.Responses[0].Body);
  }
}

TEST(StreamBody, FullDuplexAnswerMayReadTheRequestStream) {
  protocol::Route echo{"POST /echo",
                       [](Request& req) -> serve::HandlerResult {
                         auto res = std::make_shared<protocol::Response>();
                         res->Status = protocol::Ok;
                         res->Body = req.Body;
                         return {res, {}};
                       },
                       {.StreamBody = true, .FullDuplex = true}};
  serve::Harness h({&echo});
  const serve::Exchange ex = h.Send(post("/echo", "ping", true) + post("/echo", "pong", false));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Body, "ping");
  EXPECT_EQ(ex.Responses[1].Body, "pong");
}

TEST(StreamBody, HeadAndHttp10) {
  protocol::Route read = readRoute();
  protocol::Route get{"GET /doc",
                      [](Request& req) -> serve::HandlerResult {
                        auto [got, err] = readSome(req, std::string::npos);
                        return serve::TextResponse(protocol::Ok, "doc:" + got);
                      },
                      {.StreamBody = true}};
  serve::Harness h({&read, &get});
  serve::Exchange ex = h.Send("HEAD /doc HTTP/1.1\r\n\r\n" + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Header("Content-Length"), "4");
  EXPECT_THAT(ex.Wire, ::testing::Not(HasSubstr("doc:")));
  // HTTP/1.0: the body by its length, then the end of the exchange.
  ex = h.Send("POST /read/2 HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde" + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Body, "ab");
  EXPECT_EQ(ex.Responses[0].Header("Connection"), "close");
  EXPECT_FALSE(ex.ServeError);
}

TEST(StreamBody, ABrokenBodyEndsTheLoopWith400) {
  protocol::Route read = readRoute();
  serve::Harness h({&read});
  const std::string cases[] = {
      "POST /read/all HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + std::string(kNext),
      "POST /read/1 HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",  // cut short, found draining
  };
  for (const std::string& wire : cases) {
    SCOPED_TRACE(wire);
    const serve::Exchange ex = h.Send(wire);
    ASSERT_EQ(ex.Responses.size(), 1u) << ex.Wire;
    EXPECT_EQ(ex.Responses[0].Status, 400);
    EXPECT_EQ(ex.Responses[0].Header("Connection"), "close");
    EXPECT_TRUE(ex.ServeError);
  }
}

}  // namespace
