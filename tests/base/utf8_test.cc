#include "vesh/base/utf8.h"

#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ValidUtf8Length, AcceptsWellFormedSequencesOnly) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view in;
    std::size_t want;
  } cases[] = {
      {""sv, 0},
      {"a"sv, 1},
      {"\0x"sv, 1},
      {"\x7f"sv, 1},
      {"\xc2\x80"sv, 2},  // U+0080, the first two-byte rune
      {"\xc3\xa9t"sv, 2},
      {"\xdf\xbf"sv, 2},
      {"\xe0\xa0\x80"sv, 3},  // U+0800
      {"\xe2\x80\xa8"sv, 3},
      {"\xed\x9f\xbf"sv, 3},  // U+D7FF, just below the surrogates
      {"\xee\x80\x80"sv, 3},  // U+E000, just above them
      {"\xef\xbf\xbf"sv, 3},
      {"\xf0\x90\x80\x80"sv, 4},  // U+10000
      {"\xf4\x8f\xbf\xbf"sv, 4},  // U+10FFFF, the last rune
      {"\x80"sv, 0},              // a stray continuation byte
      {"\xbf"sv, 0},
      {"\xc0\x80"sv, 0},  // overlong forms
      {"\xc1\xbf"sv, 0},
      {"\xe0\x9f\xbf"sv, 0},
      {"\xf0\x8f\xbf\xbf"sv, 0},
      {"\xed\xa0\x80"sv, 0},  // surrogates
      {"\xed\xbf\xbf"sv, 0},
      {"\xf4\x90\x80\x80"sv, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80"sv, 0},
      {"\xff"sv, 0},
      {"\xc3"sv, 0},  // cut short
      {"\xe2\x80"sv, 0},
      {"\xf0\x90\x80"sv, 0},
      {"\xc3x"sv, 0},  // a continuation byte missing
      {"\xe2\x80x"sv, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(ValidUtf8Length(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
