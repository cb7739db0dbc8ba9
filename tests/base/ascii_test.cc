#include "vesh/base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Ascii, ComparesAndFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"a", "", false},
      {"Transfer-Encoding", "Transfer-Encodinh", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},                // nor are 0x5B and 0x7B
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII, compared as bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
  EXPECT_EQ(AsciiToLower("X-Request-ID \xc3\x84@["), "x-request-id \xc3\x84@[");
  EXPECT_EQ(AsciiToUpper("info `{"), "INFO `{");
}

TEST(Ascii, HexDigitValueTakesBothCasesAndNothingElse) {
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},  {'f', 15},
               {'A', 10}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
               {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xc6', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.want);
  }
}

}  // namespace
}  // namespace base
