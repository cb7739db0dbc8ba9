/*
 * Checks how HeldResponses batches output in front of a RecordingSink, which notes each write and
 * its number of parts. Small writes stay in memory until Flush or until kWriteAt bytes are
 * reached; larger ones go out at once behind the held bytes, so the order of the stream is kept.
 * The first write error stays with the object, and later calls return it without touching the
 * sink.
 */
#include "vesh/serve/internal/held_responses.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"

namespace {

using serve::internal::HeldResponses;
using testsupport::RecordingSink;

TEST(HeldResponses, WritesWhatIsHeldInOneWriteOnFlush) {
  auto sink = std::make_shared<RecordingSink>();
  HeldResponses held(sink);
  EXPECT_FALSE(held.Write("first;"));
  const std::string_view parts[] = {"second", ";"};
  EXPECT_FALSE(held.WriteV(parts));
  EXPECT_TRUE(sink->writes().empty());
  EXPECT_FALSE(held.Flush());
  EXPECT_EQ(sink->writes(), std::vector<std::string>{"first;second;"});
  EXPECT_FALSE(held.Flush());  // nothing held: no empty write
  EXPECT_EQ(sink->writes().size(), 1u);
}

TEST(HeldResponses, WritesAtOnceFromTheThreshold) {
  auto sink = std::make_shared<RecordingSink>();
  HeldResponses held(sink);
  // One byte short of kWriteAt stays held. The next single byte reaches it exactly, so the write
  // happens at the threshold and not only past it.
  const std::string almost(HeldResponses::kWriteAt - 1, 'a');
  EXPECT_FALSE(held.Write(almost));
  EXPECT_TRUE(sink->writes().empty());
  EXPECT_FALSE(held.Write("b"));
  ASSERT_EQ(sink->writes().size(), 1u);
  EXPECT_EQ(sink->writes()[0], almost + "b");
}

// A write that reaches the threshold leaves with what is held in one
// gathered write; its parts are handed on as they are, not copied together.
TEST(HeldResponses, LargeWritesLeaveGatheredBehindWhatIsHeld) {
  const std::string body(HeldResponses::kWriteAt, 'b');
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    std::size_t expectedParts;  // of the one write, with the held bytes
  };
  // Too many pieces to hand on separately: the twelve are joined with the held bytes into one
  // part, which is why this case expects 1, while held bytes, head and body make 3.
  const std::vector<std::string_view> many(12, std::string_view(body).substr(0, 6000));
  const Case cases[] = {
      {"head and body", {"head;", body}, 3},
      {"body alone", {body}, 2},
      {"more parts than are gathered", many, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    HeldResponses held(sink);
    EXPECT_FALSE(held.Write("held;"));
    EXPECT_FALSE(held.WriteV(c.parts));
    std::string expected = "held;";
    for (std::string_view p : c.parts) expected += p;
    ASSERT_EQ(sink->writes().size(), 1u);
    EXPECT_TRUE(sink->writes()[0] == expected);
    EXPECT_EQ(sink->partCounts()[0], c.expectedParts);
    EXPECT_FALSE(held.Flush());  // nothing left behind
    EXPECT_EQ(sink->writes().size(), 1u);
    EXPECT_FALSE(held.Write("after;"));
    EXPECT_FALSE(held.Flush());
    EXPECT_EQ(sink->writes().back(), "after;");
  }
}

TEST(HeldResponses, AFailedLargeWriteIsKept) {
  const base::Error gone("write fd 1: Broken pipe");
  auto sink = std::make_shared<RecordingSink>(0, gone);
  HeldResponses held(sink);
  const std::string body(HeldResponses::kWriteAt, 'b');
  const std::string_view parts[] = {"head;", body};
  EXPECT_FALSE(held.Err());
  // The threshold is reached, so the error comes back from this very call and not from a later
  // Flush.
  EXPECT_EQ(held.WriteV(parts), gone);
  EXPECT_EQ(held.Err(), gone);
  EXPECT_EQ(held.Write("next;"), gone);
  EXPECT_EQ(held.Flush(), gone);
  EXPECT_EQ(sink->writes().size(), 1u);
}

TEST(HeldResponses, AFailedWriteIsKeptForEveryLaterCall) {
  const base::Error gone("write fd 1: Broken pipe");
  auto sink = std::make_shared<RecordingSink>(0, gone);
  HeldResponses held(sink);
  // Succeeds because the bytes are only held; the broken sink is first met in Flush.
  EXPECT_FALSE(held.Write("one;"));
  EXPECT_FALSE(held.Err());  // nothing went out yet
  EXPECT_EQ(held.Flush(), gone);
  EXPECT_EQ(held.Err(), gone);
  EXPECT_EQ(held.Write("two;"), gone);
  EXPECT_EQ(held.Flush(), gone);
  EXPECT_EQ(sink->writes().size(), 1u);  // nothing more was tried
}

}  // namespace
