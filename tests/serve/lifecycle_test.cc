// The serving loop's answers to requests it does not run (which faults let it
// serve on, which end the stream), deadlines and stop tokens, the error
// rendering hook and the access log.
#include "vesh/serve/lifecycle.h"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"
#include "vesh/serve/serve.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNext = "GET /ok HTTP/1.1\r\nHost: p\r\nX-Request-Id: next\r\n\r\n";

std::string head(std::string_view line, std::string_view headers = "") {
  return std::string(line) + "\r\nHost: p\r\nX-Request-Id: bad\r\n" + std::string(headers) + "\r\n";
}

class LifecycleFixture : public ::testing::Test {
 protected:
  LifecycleFixture() {
    ok_ = {"GET /ok", [this](protocol::Request&) {
             ++ran_;
             return serve::TextResponse(protocol::Ok, "ok");
           }};
    small_ = {"POST /small",
              [this](protocol::Request& req) {
                ++ran_;
                return serve::TextResponse(protocol::Ok, base::ReadAll(*req.Body).value);
              },
              {.MaxBodyBytes = 4}};
    echo_ = {"POST /echo", [this](protocol::Request& req) {
               ++ran_;
               return serve::TextResponse(protocol::Ok, base::ReadAll(*req.Body).value);
             }};
    options_.StopOnSigterm = false;
    options_.MaxHeaderBytes = 1024;
    options_.MaxBodyBytes = 64;
    options_.MaxDrainBytes = 1024;
  }

  serve::Exchange Send(std::string wire) {
    serve::Harness h({&ok_, &small_, &echo_}, options_);
    serve::Exchange ex = h.Send(std::move(wire));
    logs_ = h.Logs();
    return ex;
  }

  protocol::Route ok_, small_, echo_;
  serve::ServeOptions options_;
  int ran_ = 0;
  std::vector<serve::LogEntry> logs_;
};

// Every row: the answer carries the request's own X-Request-Id; a row that
// goes on serves the next request on the stream, one that closes says so
// and Serve reports why.
TEST_F(LifecycleFixture, EachFaultEitherServesOnOrClosesTheStream) {
  const std::string body100(100, 'b');
  const std::string body2k(2000, 'b');
  struct Row {
    const char* name;
    std::string wire;
    protocol::ResponseStatus status;
    bool goesOn;
  };
  const std::vector<Row> rows = {
      {"bad escape in the target", head("GET /x?tag=%zz HTTP/1.1"), 400, true},
      {"target of no known form", head("GET x HTTP/1.1"), 400, true},
      {"bad target with a body", head("POST /e%g HTTP/1.1", "Content-Length: 3\r\n") + "abc", 400,
       true},
      {"malformed Vesh-Timeout", head("GET /ok HTTP/1.1", "Vesh-Timeout: +5\r\n"), 400, true},
      {"Vesh-Timeout too large", head("GET /ok HTTP/1.1", "Vesh-Timeout: 2147483648\r\n"), 400,
       true},
      {"differing Vesh-Timeouts",
       head("GET /ok HTTP/1.1", "Vesh-Timeout: 5\r\nVesh-Timeout: 6\r\n"), 400, true},
      {"unmet expectation, body drained",
       head("POST /echo HTTP/1.1", "Expect: magic\r\nContent-Length: 3\r\n") + "abc", 417, true},
      {"over the route's limit, drained",
       head("POST /small HTTP/1.1", "Content-Length: 5\r\n") + "12345", 413, true},
      {"chunked over the route's limit, within the loop's",
       head("POST /small HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5\r\n12345\r\n0\r\n\r\n",
       413, true},
      {"declared over the loop's limit, drained",
       head("POST /echo HTTP/1.1", "Content-Length: 100\r\n") + body100, 413, true},
      {"100-continue over the limit: 413 first, then drained",
       head("POST /echo HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 100\r\n") + body100,
       413, true},
      {"chunked body to skip over the drain cap",
       head("POST /x?%zz HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "7d0\r\n" + body2k +
           "\r\n0\r\n\r\n",
       400, false},
      {"declared over the drain cap",
       head("POST /echo HTTP/1.1", "Content-Length: 2000\r\n") + body2k, 413, false},
      {"chunked over the loop's limit",
       head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "64\r\n" + body100 +
           "\r\n0\r\n\r\n",
       413, false},
      {"bad Content-Length", head("POST /echo HTTP/1.1", "Content-Length: 3x\r\n") + "abc", 400,
       false},
      {"conflicting lengths",
       head("POST /echo HTTP/1.1", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd", 400,
       false},
      {"length and chunked",
       head("POST /echo HTTP/1.1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
           "3\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"malformed request line", head("GET /ok"), 400, false},
      {"malformed header line", head("GET /ok HTTP/1.1", "No colon here\r\n"), 400, false},
      {"head over its limit", head("GET /ok HTTP/1.1", "X-Pad: " + std::string(2000, 'p') + "\r\n"),
       431, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ran_ = 0;
    const serve::Exchange ex = Send(row.wire + std::string(kNext));
    EXPECT_FALSE(ex.WireError) << ex.WireError.message() << "\n" << ex.Wire;
    ASSERT_GE(ex.Responses.size(), 1u) << ex.Wire;
    const serve::ClientResponse& first = ex.Responses[0];
    EXPECT_EQ(first.Status, row.status) << ex.Wire;
    EXPECT_TRUE(first.Interim.empty()) << "no 100 Continue before a refusal";
    EXPECT_FALSE(first.Header("Ostrevan-Plugin-Error-Code").empty());
    // Reading stopped before the X-Request-Id line in these two.
    if (row.status != 431 && row.wire.find(" HTTP/1.1\r\n") != std::string::npos) {
      EXPECT_EQ(first.Header("X-Request-Id"), "bad");
    }
    if (row.goesOn) {
      EXPECT_FALSE(ex.ServeError) << ex.ServeError.message();
      EXPECT_EQ(first.Header("Connection"), "");
      ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
      EXPECT_EQ(ex.Responses[1].Status, 200);
      EXPECT_EQ(ex.Responses[1].Body, "ok");
      EXPECT_EQ(ex.Responses[1].Header("X-Request-Id"), "next");
      EXPECT_EQ(ran_, 1) << "only the next request's handler runs";
    } else {
      EXPECT_TRUE(ex.ServeError);
      EXPECT_EQ(first.Header("Connection"), "close");
      EXPECT_EQ(ex.Responses.size(), 1u) << ex.Wire;
      EXPECT_EQ(ran_, 0);
    }
  }
}

// A skipped body is read by its framing only: bytes that look like a
// request inside it stay body, and a client that closes instead of sending
// the body ends the loop without an error.
TEST_F(LifecycleFixture, ASkippedBodyIsNeverTakenForTheNextRequest) {
  const std::string inner = "GET /ok HTTP/1.1\r\nHost: p\r\n\r\n";
  serve::Exchange ex = Send(
      head("POST /small HTTP/1.1", "Content-Length: " + std::to_string(inner.size()) + "\r\n") +
      inner + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 413);
  EXPECT_EQ(ex.Responses[1].Header("X-Request-Id"), "next");
  EXPECT_EQ(ran_, 1);

  ran_ = 0;
  ex = Send(head("POST /echo HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 100\r\n"));
  EXPECT_FALSE(ex.ServeError) << ex.ServeError.message();
  ASSERT_EQ(ex.Responses.size(), 1u);
  EXPECT_EQ(ex.Responses[0].Status, 413);
  EXPECT_EQ(ran_, 0);
}

TEST_F(LifecycleFixture, RenderErrorShapesTheLoopsOwnAnswersOnly) {
  std::vector<protocol::ResponseStatus> rendered;
  options_.RenderError = [&](const serve::ErrorAnswer& a) -> std::shared_ptr<protocol::Response> {
    rendered.push_back(a.Status);
    if (a.Status == 405) return nullptr;  // the error form then
    auto res = std::make_shared<protocol::Response>();
    res->Status = 200;  // the loop keeps its own status
    res->Body = std::make_shared<base::StringInputStream>(
        "{\"status\":" + std::to_string(a.Status) + ",\"error\":\"" + a.Cause.message() + "\"}");
    res->Headers.SetKeyValue("Content-Type", "application/json");
    return res;
  };
  protocol::Route fail{"GET /fail", [](protocol::Request&) -> serve::HandlerResult {
                         return serve::ErrorResponse(protocol::StatusConflict,
                                                     base::Error("taken"));
                       }};
  serve::Harness h({&ok_, &small_, &fail}, options_);
  const serve::Exchange ex =
      h.Send(head("GET /nope HTTP/1.1") + head("PUT /ok HTTP/1.1") + head("GET /fail HTTP/1.1") +
             head("GET /x?%zz HTTP/1.1") + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 5u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 404);
  EXPECT_EQ(ex.Responses[0].Body, R"({"status":404,"error":"serve: no route for path /nope"})");
  EXPECT_EQ(ex.Responses[0].Header("X-Request-Id"), "bad");
  EXPECT_EQ(ex.Responses[1].Status, 405);
  EXPECT_EQ(ex.Responses[1].Header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_FALSE(ex.Responses[1].Header("Ostrevan-Plugin-Error-Code").empty());
  EXPECT_EQ(ex.Responses[2].Status, 409);  // a handler's own answer stays its own
  EXPECT_EQ(ex.Responses[3].Status, 400);
  EXPECT_EQ(ex.Responses[3].Header("Content-Type"), "application/json");
  EXPECT_EQ(rendered, (std::vector<protocol::ResponseStatus>{404, 405, 400}));
}

// A slow handler stopped by the caller's deadline, one that ignores it
// (its real answer goes out, with a WARN entry), a deadline already passed
// (no handler runs), and the cap on a caller's budget.
TEST_F(LifecycleFixture, DeadlinesStopCooperativeHandlersAndNeverHideDoneWork) {
  std::atomic<bool> tokenSeen{false};
  protocol::Route sleepy{"GET /sleep", [&](protocol::Request& req) -> serve::HandlerResult {
                           ++ran_;
                           if (base::Error err = serve::SleepFor(req, 20s)) return {nullptr, err};
                           return serve::TextResponse(protocol::Ok, "slept");
                         }};
  // Waits on the token alone: only the watcher ends this wait.
  protocol::Route spin{"GET /spin", [&](protocol::Request& req) -> serve::HandlerResult {
                         const auto giveUp = Clock::now() + 10s;
                         while (!req.Stop.stop_requested() && Clock::now() < giveUp) {
                           std::this_thread::sleep_for(1ms);
                         }
                         tokenSeen = req.Stop.stop_requested();
                         return {nullptr, serve::StopError(serve::WhyStopped(req))};
                       }};
  protocol::Route stubborn{"GET /busy", [&](protocol::Request&) -> serve::HandlerResult {
                             ++ran_;
                             std::this_thread::sleep_for(60ms);
                             return serve::TextResponse(protocol::Ok, "done");
                           }};
  options_.MaxRequestTimeout = 100ms;
  serve::Harness h({&ok_, &sleepy, &stubborn, &spin}, options_);
  const auto start = Clock::now();
  const serve::Exchange ex =
      h.Send(head("GET /sleep HTTP/1.1", "Vesh-Timeout: 50\r\n") +
             head("GET /busy HTTP/1.1", "Vesh-Timeout: 10\r\n") +
             head("GET /busy HTTP/1.1", "Vesh-Timeout: 0\r\n") +
             head("GET /sleep HTTP/1.1", "Vesh-Timeout: 99999999\r\n") +
             head("GET /spin HTTP/1.1", "Vesh-Timeout: 30\r\n") + std::string(kNext));
  const auto took = Clock::now() - start;
  ASSERT_EQ(ex.Responses.size(), 6u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 504);
  EXPECT_EQ(ex.Responses[0].Header("Ostrevan-Plugin-Error-Code"),
            "serve: the request's deadline passed");
  EXPECT_TRUE(tokenSeen) << "the watcher requests the token at the deadline";
  EXPECT_EQ(ex.Responses[1].Status, 200);
  EXPECT_EQ(ex.Responses[1].Body, "done");
  EXPECT_EQ(ex.Responses[2].Status, 504);
  EXPECT_EQ(ex.Responses[3].Status, 504);  // cut to MaxRequestTimeout
  EXPECT_EQ(ex.Responses[4].Status, 504);
  EXPECT_EQ(ex.Responses[5].Status, 200);
  EXPECT_EQ(ran_, 4) << "the request already late never ran";
  EXPECT_LT(took, 10s);  // only a hang fails here
  bool warned = false;
  for (const serve::LogEntry& e : h.Logs()) {
    warned |= e.Level == "WARN" && e.TransactionID == "bad" &&
              e.Message.find("after its deadline") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(LifecycleFixture, ADefaultTimeoutAppliesToRequestsWithoutOne) {
  options_.DefaultRequestTimeout = 30ms;
  protocol::Route sleepy{"GET /sleep", [](protocol::Request& req) -> serve::HandlerResult {
                           if (base::Error err = serve::SleepFor(req, 20s)) return {nullptr, err};
                           return serve::TextResponse(protocol::Ok, "slept");
                         }};
  serve::Harness h({&sleepy}, options_);
  auto [res, err] = h.Do("GET", "/sleep");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 504);
}

TEST(Lifecycle, HelpersOutsideALoop) {
  protocol::Request req;  // no deadline, a token never requested
  EXPECT_EQ(serve::WhyStopped(req), serve::StopReason::kNone);
  EXPECT_FALSE(serve::TimeLeft(req));
  EXPECT_FALSE(serve::SleepFor(req, 1ms));
  req.Deadline = Clock::now() + 20ms;
  const base::Error err = serve::SleepFor(req, 20s);
  EXPECT_EQ(err.kind(), base::ErrorKind::kDeadline);
  EXPECT_EQ(serve::StatusFor(err), protocol::StatusGatewayTimeout);
  EXPECT_EQ(serve::TimeLeft(req), std::chrono::nanoseconds(0));
  std::stop_source source;
  req.Deadline.reset();
  req.Stop = source.get_token();
  source.request_stop();
  EXPECT_EQ(serve::WhyStopped(req), serve::StopReason::kCancelled);
  EXPECT_EQ(serve::StatusFor(serve::SleepFor(req, 20s)), protocol::StatusClientClosedRequest);
  EXPECT_EQ(serve::StatusFor(serve::StopError(serve::StopReason::kShutdown)),
            protocol::StatusServiceUnavailable);
}

TEST_F(LifecycleFixture, AccessLogHasOneEntryPerAnsweredRequestWithItsId) {
  options_.AccessLog = true;
  const serve::Exchange ex =
      Send(head("GET /x?%zz HTTP/1.1") +
           "POST /echo HTTP/1.1\r\nHost: p\r\nContent-Length: 3\r\n\r\nabc" + std::string(kNext));
  ASSERT_EQ(ex.Responses.size(), 3u) << ex.Wire;
  std::vector<std::string> access;
  for (const serve::LogEntry& e : logs_) {
    if (e.Level == "INFO") access.push_back(e.TransactionID + " " + e.Message);
  }
  ASSERT_EQ(access.size(), 3u);
  EXPECT_EQ(access[0].rfind("bad GET /x?%zz 400 in=0 out=", 0), 0u) << access[0];
  EXPECT_NE(access[1].find(" POST /echo 200 in=3 out=3 us="), std::string::npos) << access[1];
  EXPECT_EQ(access[2].rfind("next GET /ok 200 in=0 out=2 us=", 0), 0u) << access[2];

  options_.AccessLog = false;
  Send(std::string(kNext));
  EXPECT_TRUE(logs_.empty());
}

}  // namespace
