/*
 * Checks how a request body becomes a string: BodyBytes applies a size limit, and BodyText also
 * demands UTF-8. withBody builds the request around a stream that is either wholly in memory or
 * scripted to arrive in pieces, and the limit table runs over both, so the two paths must agree on
 * bytes, error text and error kind. Reading uses the stream up, so a second call on the same
 * request finds nothing.
 */
#include "vesh/serve/body.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace {

using testsupport::ScriptedSource;

// The loop hands bodies over in memory; a body that arrives while it is read
// takes the other path, here a few bytes per read.
protocol::Request withBody(const std::string& bytes, bool inMemory) {
  protocol::Request req;
  if (inMemory) {
    req.Body = std::make_shared<base::StringInputStream>(bytes);
  } else {
    // Three bytes per read: "abcd" against a limit of 3 fills the limit exactly on the first read,
    // and only the next one shows that the body is too long.
    req.Body = std::make_shared<ScriptedSource>(ScriptedSource::Bytes(bytes, 3));
  }
  return req;
}

TEST(BodyBytes, TakesTheBodyUpToTheLimit) {
  const struct {
    std::string body;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"", 0, true},
      {"abcd", 4, true},
      {"abcde", 4, false},
      {"abcd", 3, false},
      {std::string(40000, 'x'), 40000, true},
      {std::string(40001, 'x'), 40000, false},
      {"\xff\x00z", serve::kNoBodyLimit, true},
  };
  for (const bool inMemory : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.body.size()) + " bytes, limit " + std::to_string(c.limit) +
                   (inMemory ? ", in memory" : ", streamed"));
      protocol::Request req = withBody(c.body, inMemory);
      auto [bytes, err] = serve::BodyBytes(req, c.limit);
      if (c.ok) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(bytes, c.body);
      } else {
        EXPECT_EQ(err.message(), "serve: body over " + std::to_string(c.limit) + " bytes");
        EXPECT_EQ(err.kind(), base::ErrorKind::kBodyTooLarge);  // answered 413
        // The bytes that fitted under the limit are not handed out with the error.
        EXPECT_EQ(bytes, "");
      }
    }
  }
}

TEST(BodyBytes, AbsentOrReadBodyIsEmptyAndReadErrorsPassUnchanged) {
  protocol::Request none;
  EXPECT_EQ(serve::BodyBytes(none).value, "");
  EXPECT_FALSE(serve::BodyBytes(none).err);

  protocol::Request req = withBody("once", true);
  EXPECT_EQ(serve::BodyBytes(req).value, "once");
  EXPECT_EQ(serve::BodyBytes(req).value, "");  // consumed

  protocol::Request failing;
  // "ab" is read before the second step fails; it must not come back as a short body.
  failing.Body = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Step>{{"ab", {}}, {"", base::Error("disk on fire")}});
  auto [bytes, err] = serve::BodyBytes(failing, 10);
  EXPECT_EQ(err, base::Error("disk on fire"));
  EXPECT_EQ(bytes, "");
}

TEST(BodyText, RefusesBytesThatAreNotUtf8) {
  const struct {
    std::string body;
    std::string err;  // "" for none
  } cases[] = {
      {"plain", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"ab\xff", "serve: body is not UTF-8 (byte 2)"},
      {"\xc3", "serve: body is not UTF-8 (byte 0)"},              // cut short
      {"ok\xc0\xaf", "serve: body is not UTF-8 (byte 2)"},        // overlong "/"
      {"x\xed\xa0\x80", "serve: body is not UTF-8 (byte 1)"},     // a surrogate
      {"\xe2\x82\xac\x80", "serve: body is not UTF-8 (byte 3)"},  // stray continuation
  };
  // The reported byte is where the bad sequence starts: the euro sign fills bytes 0 to 2, so the
  // stray continuation after it is byte 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    protocol::Request req = withBody(c.body, true);
    auto [text, err] = serve::BodyText(req);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(text, c.body);
    } else {
      EXPECT_EQ(err.kind(), base::ErrorKind::kMalformed);  // answered 400
    }
  }
  // Valid UTF-8, but 7 bytes against 3: only the limit can refuse it.
  protocol::Request big = withBody("toolong", true);
  EXPECT_EQ(serve::BodyText(big, 3).err.kind(), base::ErrorKind::kBodyTooLarge);
}

}  // namespace
