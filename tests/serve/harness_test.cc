#include "vesh/serve/harness.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/responses.h"

namespace {

using ::testing::HasSubstr;

using protocol::Request;

// Answers with what it was sent: method, target, a header and the body.
protocol::Route mirror() {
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
  EXPECT_EQ(res.Header("content-LENGTH"), "19");  // any letter case
  EXPECT_EQ(res.Header("Missing"), "");
}

TEST(Harness, DoFailsWhenNoResponseCame) {
  protocol::Route bad{"/typo/{x", nullptr};
  serve::Harness h({&bad});
  EXPECT_EQ(h.Do("GET", "/typo/1").err.message(), R"(serve: invalid route template "/typo/{x")");
}

TEST(Harness, SendReadsResponsesAsAClientDoes) {
  protocol::Route m = mirror();
  serve::ServeOptions options;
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
  EXPECT_EQ(ex.Responses[1].Interim, std::vector<protocol::ResponseStatus>{100});
  EXPECT_EQ(ex.Responses[1].Body, "PUT /m/2  z");
  EXPECT_EQ(ex.Responses[2].Status, 431);
  EXPECT_EQ(ex.Responses[2].Body, "");
  EXPECT_THAT(ex.Wire, HasSubstr("\r\n\r\nhttp: request header block too large"));
}

}  // namespace
