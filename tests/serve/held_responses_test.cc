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
  const std::string almost(HeldResponses::kWriteAt - 1, 'a');
  EXPECT_FALSE(held.Write(almost));
  EXPECT_TRUE(sink->writes().empty());
  EXPECT_FALSE(held.Write("b"));
  ASSERT_EQ(sink->writes().size(), 1u);
  EXPECT_EQ(sink->writes()[0], almost + "b");
}

TEST(HeldResponses, AFailedWriteIsKeptForEveryLaterCall) {
  const base::Error gone("write fd 1: Broken pipe");
  auto sink = std::make_shared<RecordingSink>(0, gone);
  HeldResponses held(sink);
  EXPECT_FALSE(held.Write("one;"));
  EXPECT_EQ(held.Flush(), gone);
  EXPECT_EQ(held.Write("two;"), gone);
  EXPECT_EQ(held.Flush(), gone);
  EXPECT_EQ(sink->writes().size(), 1u);  // nothing more was tried
}

}  // namespace
