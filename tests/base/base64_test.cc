/*
 * Checks that bytes are encoded as padded Base64 with the standard alphabet and no line breaks,
 * and that appending leaves the text already in the output string alone.
 */
#include "vesh/base/base64.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Base64Encode, MatchesRfc4648Vectors) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bits and the last two alphabet characters, no line breaks.
      {"\xfb\xff\xbf"sv, "+/+/"},
      {"\0\0\0"sv, "AAAA"},
      {"\xff"sv, "/w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Base64Encode(c.in), c.want);
  }
}

// 1000 bytes are 333 groups of three and one byte over, so 334 groups of four characters, or 1336.
// The lone last 'a' becomes YQ==.
TEST(Base64Encode, LongInputHasNoLineBreaks) {
  const std::string in(1000, 'a');
  const std::string out = Base64Encode(in);
  EXPECT_EQ(out.size(), 1336u);
  EXPECT_THAT(out, Not(HasSubstr("\n")));
  EXPECT_EQ(out.substr(out.size() - 4), "YQ==");
}

TEST(Base64Append, KeepsWhatWasThere) {
  std::string out = "x:";
  Base64Append(out, "foo");
  EXPECT_EQ(out, "x:Zm9v");
}

}  // namespace
}  // namespace base
