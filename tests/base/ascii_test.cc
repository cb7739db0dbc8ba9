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

}  // namespace
}  // namespace base
