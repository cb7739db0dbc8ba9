/*
 * Checks a printf-style formatter with the verbs and error texts of Go's fmt package. Arguments
 * carry their own type, so a verb that does not fit, a missing argument or one too many is written
 * into the output as a %! note instead of being undefined behaviour. The tables go through
 * runCases, which formats each row and compares the whole text; the last test covers the appending
 * and error-making forms.
 */
#include "vesh/base/format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

class Point : public Stringer {
 public:
  std::string String() const override { return "(1,2)"; }
};

struct Case {
  std::string_view format;
  std::vector<Arg> args;
  std::string_view want;
};

// The vector is handed over as a span, since the number of arguments differs from row to row and
// may be zero.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, std::span<const Arg>(c.args)), c.want);
  }
}

// The two bytes C3 A9 form one rune, so %4s puts three spaces before it, while C0 80 counts as two
// and gets two spaces. %+v asks an Error for its detail and falls back to the message; a default
// Error prints as <nil>.
TEST(Appendf, TextsAndErrors) {
  const Error plain("bad flag");
  const Error detailed = Error::WithDetail("bad flag", "bad flag\n  at shell.cc:12");
  const Error none;
  const Point p;
  runCases({
      {"plain text", {}, "plain text"},
      {"", {}, ""},
      {"Starting %s", {"VESH-PLUGIN"}, "Starting VESH-PLUGIN"},
      {"%v|%s", {std::string("a"), std::string_view("b")}, "a|b"},
      {"%5s|%-5s|%.2s", {"ab", "ab", "abcdef"}, "   ab|ab   |ab"},
      {"%.1s", {"\xc3\xa9t\xc3\xa9"}, "\xc3\xa9"},  // precision counts runes, not bytes
      {"%4s|", {"\xc3\xa9"}, "   \xc3\xa9|"},
      // An overlong form or a surrogate is no rune: each of its bytes counts alone.
      {"%.1s|%.2s", {"\xc0\x80x", "\xed\xa0\x80"}, "\xc0|\xed\xa0"},
      {"%4s|", {"\xc0\x80"}, "  \xc0\x80|"},
      {"%q", {"a\"b\\c\n\x01\xff"}, R"("a\"b\\c\n\x01\xff")"},
      {"%q", {"\xc3\xa9"}, "\"\xc3\xa9\""},
      {"%x|%X|% x|%#x", {"hi", "hi", "hi", "hi"}, "6869|6869|68 69|0x6869"},
      {"%v|%s", {plain, plain}, "bad flag|bad flag"},
      {"Unable to process Request %+v",
       {detailed},
       "Unable to process Request bad flag\n  at shell.cc:12"},
      {"%+v", {plain}, "bad flag"},  // no detailed form: the message
      {"%v", {detailed}, "bad flag"},
      {"%q", {plain}, "\"bad flag\""},
      {"%v|%v", {none, nullptr}, "<nil>|<nil>"},
      {"%v|%s", {p, p}, "(1,2)|(1,2)"},
      {"%v", {static_cast<const char*>(nullptr)}, "<nil>"},
      {"100%% sure", {}, "100% sure"},
  });
}

TEST(Appendf, Numbers) {
  runCases({
      {"%d|%v|%5d|%-5d|%05d", {42, 42, 42, 42, -42}, "42|42|   42|42   |-0042"},
      {"%+d|% d|%+v", {5, 5, 5}, "+5| 5|5"},
      {"%.3d|%.0d|%08.3d", {7, 0, 7}, "007||     007"},
      {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      {"%x|%X|%#x|%#o|%b|%o", {255, 255, 255, 8, 5, 8}, "ff|FF|0xff|010|101|10"},
      {"%x|%#06x", {-255, 255}, "-ff|0x00ff"},
      {"%c|%c|%q|%U", {65, 0x20AC, 'x', 0x1F600}, "A|\xe2\x82\xac|'x'|U+1F600"},
      {"%c", {-1}, "\xef\xbf\xbd"},
      {"%t|%v", {true, false}, "true|false"},
      {"%v|%v|%v|%v", {3.14, 1e6, 123456.0, 0.0001}, "3.14|1e+06|123456|0.0001"},
      {"%v|%g", {1e-5, 2.5f}, "1e-05|2.5"},
      {"%f|%.2f|%8.3f|%-8.1f|%08.2f",
       {3.14159, 3.14159, 3.14159, 2.0, -3.5},
       "3.141590|3.14|   3.142|2.0     |-0003.50"},
      {"%e|%.2E|%.3g|%+.1f",
       {1234.5678, 1234.5678, 1234.5678, 2.0},
       "1.234568e+03|1.23E+03|1.23e+03|+2.0"},
      {"%v|%v|%v|%f",
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()},
       "+Inf|-Inf|NaN|+Inf"},
      {"%05v", {std::numeric_limits<double>::infinity()}, " +Inf"},  // no zeros inside infinity
  });
}

// A note for a wrong type holds the verb, the type and the value, as in %!d(string=abc). An
// oversized width or precision is reported and then ignored, so the value still follows its note.
TEST(Appendf, ProblemsAreWrittenIntoTheText) {
  runCases({
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%z", {5}, "%!z(int=5)"},
      {"%t", {1.5}, "%!t(float64=1.5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%s", {nullptr}, "%!s(<nil>)"},
      {"%d", {Error("boom")}, "%!d(error=boom)"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"x", {1, "a"}, "x%!(EXTRA int=1, string=a)"},
      {"%s", {"a", nullptr}, "a%!(EXTRA <nil>)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%-", {}, "%!(NOVERB)"},
      {"%\xc3\xa9", {1}, "%!\xc3\xa9(int=1)"},  // a multi-byte verb is kept whole
      {"%99999999999d", {1}, "%!(BADWIDTH)1"},
      {"%.99999999999f", {1.0}, "%!(BADPREC)1.000000"},
  });
}

TEST(Appendf, AppendsToExistingText) {
  std::string out = "prefix:";
  Appendf(out, "%d", {1});
  EXPECT_EQ(out, "prefix:1");
  EXPECT_EQ(Errorf("code %d", {7}).message(), "code 7");
}

}  // namespace
}  // namespace base
