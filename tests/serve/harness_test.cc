/*
 * Drives serve::Harness as a client would: routes or a plugin setup go in, requests pass through
 * the serve loop, and parsed answers come back. Do sends one request and returns a response or an
 * error. Send takes raw bytes, so requests can be pipelined, and returns the responses, the raw
 * output and separate errors for the client's reading and for the loop. Log entries are read back
 * through the harness and through LogCapture alone. A plugin setup is configured before it serves,
 * and a failed start is what Do and Send then report.
 */
#include "vesh/serve/harness.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesh/base/json_record.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

using ::testing::HasSubstr;

using protocol::Request;

// Answers with what it was sent: method, target, a header and the body.
protocol::Route mirror() {
  // The template names no method, so this one route answers PATCH, PUT, HEAD and GET below. A
  // request without X-A adds nothing between two separators, which is why some expected bodies
  // hold two spaces in a row.
  return {"/m/{x}", [](Request& req) {
            return serve::TextResponse(protocol::Ok, req.Method + " " + req.Path + " " +
                                                         req.Headers.GetKeyValue("X-A") + " " +
                                                         base::ReadAll(*req.Body).value);
          }};
}

TEST(Harness, DoSendsOneRequestWithHeadersAndBody) {
  protocol::Route m = mirror();
  serve::Harness h({&m});
  protocol::Headers headers;
  headers.SetKeyValue("X-A", "1");
  auto [res, err] = h.Do("PATCH", "/m/1?q", "body", headers);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "PATCH /m/1?q 1 body");
  // PATCH, /m/1?q, 1 and body are 5 + 6 + 1 + 4 bytes, and three spaces make 19.
  EXPECT_EQ(res.Header("content-LENGTH"), "19");  // any letter case
  EXPECT_EQ(res.Header("Missing"), "");
}

TEST(Harness, DoFailsWhenNoResponseCame) {
  // The brace is never closed, so the template is invalid. Constructing the harness does not throw
  // for it; the caller learns of it from the err of Do.
  protocol::Route bad{"/typo/{x", nullptr};
  serve::Harness h({&bad});
  EXPECT_EQ(h.Do("GET", "/typo/1").err.message(), R"(serve: invalid route template "/typo/{x")");
}

TEST(Harness, SendReadsResponsesAsAClientDoes) {
  protocol::Route m = mirror();
  serve::ServeOptions options;
  // Leaves room for the first two header blocks, the longer of which has 62 bytes, while 200 bytes
  // of padding push the third over.
  options.MaxHeaderBytes = 100;
  serve::Harness h({&m}, options);
  const serve::Exchange ex = h.Send(
      "HEAD /m/1 HTTP/1.1\r\n\r\n"
      "PUT /m/2 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz"
      // Past the header limit: the loop cannot know this is a HEAD and sends
      // the error's body, which the client never reads.
      "HEAD /m/3 HTTP/1.1\r\nX-Pad: " +
      std::string(200, 'p') + "\r\n\r\n");
  EXPECT_FALSE(ex.WireError) << ex.WireError.message() << "\n" << ex.Wire;
  EXPECT_EQ(ex.ServeError.kind(), base::ErrorKind::kHeaderTooLarge);
  ASSERT_EQ(ex.Responses.size(), 3u);
  EXPECT_EQ(ex.Responses[0].Body, "");
  EXPECT_EQ(ex.Responses[0].Header("Content-Length"), "11");  // "HEAD /m/1  "
  EXPECT_TRUE(ex.Responses[0].Interim.empty());
  // The 100 is filed under the response that follows it, so three requests still give three
  // responses.
  EXPECT_EQ(ex.Responses[1].Interim, std::vector<protocol::ResponseStatus>{100});
  EXPECT_EQ(ex.Responses[1].Body, "PUT /m/2  z");
  EXPECT_EQ(ex.Responses[2].Status, 431);
  EXPECT_EQ(ex.Responses[2].Body, "");
  EXPECT_THAT(ex.Wire, HasSubstr("\r\n\r\nhttp: request header block too large"));
}

// The loop answers a request with a bad target and reads on; the client
// must too, or the answer to a later HEAD is read with a body it never has.
TEST(Harness, ReadsOnPastARequestTheLoopRefused) {
  protocol::Route m = mirror();
  serve::Harness h({&m});
  const serve::Exchange ex = h.Send(
      "PUT /%zz HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"
      "HEAD /m/1 HTTP/1.1\r\n\r\n"
      "GET /m/2 HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(ex.WireError) << ex.WireError.message() << "\n" << ex.Wire;
  // The refused PUT still has abc behind its header. Those bytes must be taken as its body, or the
  // next request line would start with abcHEAD and the later answers would not match.
  ASSERT_EQ(ex.Responses.size(), 3u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 400);
  EXPECT_EQ(ex.Responses[1].Status, 200);
  EXPECT_EQ(ex.Responses[1].Body, "");
  EXPECT_EQ(ex.Responses[2].Body, "GET /m/2  ");
}

// The size of the file the process logger writes when nothing captures it;
// -1 while there is none.
std::intmax_t logFileSize() {
  logger::Config defaults;
  std::error_code ec;
  const auto size = std::filesystem::file_size(defaults.fileName(), ec);
  return ec ? -1 : static_cast<std::intmax_t>(size);
}

TEST(Harness, CapturesTheEntriesOfHandlersAndOfTheLoop) {
  const std::intmax_t sizeBefore = logFileSize();
  protocol::Route logs{"GET /log/{n}", [](Request& req) {
                         logger::Get().Warn(req.TransactionID, "asked for %s",
                                            {req.PathParams->at("n")});
                         return serve::EmptyResponse(protocol::StatusNoContent);
                       }};
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  protocol::Route throws{
      "GET /throw", [](Request&) -> serve::HandlerResult { throw std::runtime_error("boom"); }};
  serve::Harness h({&logs, &throws});
  protocol::Headers id;
  id.SetKeyValue("X-Request-Id", "r-1");
  ASSERT_EQ(h.Do("GET", "/log/7", "", id).value.Status, 204);
  ASSERT_EQ(h.Do("GET", "/throw", "", id).value.Status, 500);

  // One entry for each request: the first written by the handler, the second by the loop when the
  // exception became a 500.
  const std::vector<serve::LogEntry> entries = h.Logs();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, "WARN");
  EXPECT_EQ(entries[0].TransactionID, "r-1");
  EXPECT_EQ(entries[0].Message, "asked for 7");
  EXPECT_THAT(entries[0].Line, testing::HasSubstr(" r-1 serve/harness_test.cc:"));
  EXPECT_EQ(entries[1].Level, "ERROR");
  EXPECT_THAT(entries[1].Message, testing::StartsWith("Handler-Exception "));
  EXPECT_THAT(entries[1].Message, testing::HasSubstr("std::runtime_error: boom"));

  h.ClearLogs();
  EXPECT_TRUE(h.Logs().empty());
  EXPECT_EQ(logFileSize(), sizeBefore);  // nothing went to the log file
}

TEST(LogCapture, ReadsTheFieldsBackFromEachLine) {
  serve::LogCapture capture;
  logger::Log& log = logger::Get();
  log.Info("", "no transaction");
  // This id, and the message of the next entry, contain text shaped like a level marker. Splitting
  // a line at the first such marker would cut this id short, and splitting at the last would cut
  // that message.
  log.Info("a b: INFO   c", "spaces in the transaction id");
  log.Error("t", "Some-Code", "two\nlines: ERROR  x");
  log.Fatal("t", "F", "%d%%", {5});
  const std::vector<serve::LogEntry> e = capture.Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].TransactionID, "");
  EXPECT_EQ(e[0].Message, "no transaction");
  EXPECT_EQ(e[1].TransactionID, "a b: INFO   c");
  EXPECT_EQ(e[1].Level, "INFO");
  EXPECT_EQ(e[1].Message, "spaces in the transaction id");
  EXPECT_EQ(e[2].Level, "ERROR");
  EXPECT_EQ(e[2].Message, "Some-Code two\\nlines: ERROR  x");  // the logger's escape
  EXPECT_EQ(e[3].Level, "FATAL");
  EXPECT_EQ(e[3].Message, "F 5%");
  for (const serve::LogEntry& entry : e) EXPECT_THAT(entry.Line, testing::EndsWith(entry.Message));
}

TEST(LogCapture, NestsAndGivesTheWriterBack) {
  serve::LogCapture outer;
  {
    // The inner scope ends before the next entry is logged. Its destructor must hand the writer
    // back, or outer would miss that entry; what inner took is not passed on, so outer ends with
    // one entry.
    serve::LogCapture inner;
    logger::Get().Info("t", "to the inner");
    EXPECT_EQ(inner.Entries().size(), 1u);
  }
  logger::Get().Info("t", "to the outer");
  const std::vector<serve::LogEntry> entries = outer.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, "to the outer");
}

// A plugin with a member of its own in the configuration file.
struct Greeter {
  std::string greeting = "hello";
  // The lambda holds this, so a Greeter must stay where it was built, uncopied, and outlive the
  // harness that serves its route.
  protocol::Route route{"GET /greet",
                        [this](Request&) { return serve::TextResponse(protocol::Ok, greeting); }};
  serve::PluginSetup setup() {
    serve::PluginSetup s;
    s.Info = {"greeter", "3.1.4"};
    s.Routes = {&route};
    s.Options.HealthRoute = true;
    s.Configure = [this](std::string_view json) {
      base::JsonRecord own("greeter");
      own.String("greeting", &greeting);
      // A decoding error is returned first. The emptiness check then looks at the field, not at
      // the text, so a configuration without the member passes with the default hello.
      if (base::Error err = base::DecodeJsonRecord(json, own)) return err;
      return greeting.empty() ? base::Error("greeting must not be empty") : base::Error();
    };
    return s;
  }
};

TEST(Harness, RunsAPluginSetupAsRunPluginDoes) {
  Greeter g;
  serve::Harness h(g.setup(), R"({"logLevel":"INFO","greeting":"hi"})");
  ASSERT_FALSE(h.StartError());
  EXPECT_EQ(h.Do("GET", "/greet").value.Body, "hi");
  EXPECT_EQ(h.Do("GET", "/health").value.Body, R"({"status":"ok"})");
  EXPECT_THAT(h.Do("GET", "/version").value.Body,
              testing::StartsWith(R"({"name":"greeter","version":"3.1.4",)"));

  Greeter defaults;
  serve::Harness bare(defaults.setup());  // no configuration file: "{}"
  EXPECT_EQ(bare.Do("GET", "/greet").value.Body, "hello");
}

TEST(Harness, AFailedConfigureServesNothing) {
  Greeter g;
  serve::Harness h(g.setup(), R"({"greeting":""})");
  EXPECT_EQ(h.StartError().message(), "greeting must not be empty");
  EXPECT_EQ(h.Do("GET", "/greet").err.message(), "greeting must not be empty");
  const serve::Exchange ex = h.Send("GET /greet HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ex.ServeError.message(), "greeting must not be empty");
  EXPECT_TRUE(ex.Responses.empty());

  // An exception out of Configure must end as a start error too, with its type and text behind the
  // harness's own prefix.
  serve::PluginSetup throwing = g.setup();
  throwing.Configure = [](std::string_view) -> base::Error { throw std::logic_error("bad"); };
  serve::Harness t(throwing, "{}");
  EXPECT_EQ(t.StartError().message(), "harness: Configure stopped by std::logic_error: bad");
}

}  // namespace
