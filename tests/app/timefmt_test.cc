/*
 * Checks the conversions between points in time and text: reading RFC 1123 dates, writing and
 * reading RFC 3339, and taking the current time. An Instant counts UTC seconds from the Unix
 * epoch, plus nanoseconds and a zone offset in seconds east; the offset changes how the point is
 * shown, not which point it is. The RFC 3339 reader is run on the writer's output, so the two must
 * change together. The clock test alters TZ for the whole process through a scoped guard.
 */
#include "vesh/app/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A default Instant is written as this same date below, so its zero value means year 1 and not
// 1970.
constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

// The first three rows name one instant in three zones: 01:03:57 at +1100 lies 39600 seconds ahead
// of 14:03:57 UTC, so only the offset differs. The last row has an offset of 23 * 3600 + 59 * 60 =
// 86340, which is taken off the local time to get UTC.
TEST(ParseRFC1123Z, ReadsDatesWithNumericZones) {
  const struct {
    std::string_view in;
    std::int64_t unix;
    std::int32_t offset;
  } cases[] = {
      {"Wed, 04 Nov 2020 14:03:57 +0000", 1604498637, 0},
      {"Thu, 05 Nov 2020 01:03:57 +1100", 1604498637, 39600},
      {"wed, 04 NOV 2020 12:33:57 -0130", 1604498637, -5400},
      {"Mon, 01 Jan 0001 00:00:00 +0000", kZeroUnix, 0},
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0, 0},
      {"Sat, 29 Feb 2020 23:59:59 +0000", 1583020799, 0},
      {"Fri, 31 Dec 9999 23:59:59 +2359", 253402300799 - 86340, 86340},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = ParseRFC1123Z(c.in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t.unixSeconds, c.unix);
    EXPECT_EQ(t.offsetSeconds, c.offset);
    EXPECT_EQ(t.nanos, 0);
  }
}

// The date ending in +00:0 has the full 31 characters, so it passes the length check and fails at
// the zone. The last row has every field in range and fails only because 4 November 2020 was a
// Wednesday.
TEST(ParseRFC1123Z, RejectsOtherTextsWithOneLine) {
  const struct {
    std::string_view in, reason;
  } cases[] = {
      {"", "wrong length"},
      {"Wed, 4 Nov 2020 14:03:57 +0000", "wrong length"},
      {"Wed, 04 Nov 2020 14:03:57 GMT", "wrong length"},
      {"Wed, 04 Nov 2020 14:03:57 +0000\n", "wrong length"},
      {"Wed, 04 Nov 2020 14:03:57 +00:0", "zone offset must be"},
      {"Wen, 04 Nov 2020 14:03:57 +0000", "unknown day name"},
      {"Wed, 04 Nox 2020 14:03:57 +0000", "unknown month name"},
      {"Wed 04, Nov 2020 14:03:57 +0000", "separators"},
      {"Wed, 04 Nov 2020T14:03:57 +0000", "separators"},
      {"Wed, 04 Nov 2O20 14:03:57 +0000", "digit expected"},
      {"Wed, +4 Nov 2020 14:03:57 +0000", "digit expected"},
      {"Sun, 00 Nov 2020 14:03:57 +0000", "day out of range"},
      {"Mon, 29 Feb 2021 14:03:57 +0000", "day out of range"},
      {"Wed, 04 Nov 2020 24:00:00 +0000", "hour out of range"},
      {"Wed, 04 Nov 2020 14:60:00 +0000", "minute out of range"},
      {"Wed, 04 Nov 2020 14:03:60 +0000", "second out of range"},
      {"Wed, 04 Nov 2020 14:03:57 +2400", "zone offset out of range"},
      {"Wed, 04 Nov 2020 14:03:57 -0060", "zone offset out of range"},
      {"Wed, 04 Nov 2020 14:03:57 *0000", "zone offset must be"},
      {"Tue, 04 Nov 2020 14:03:57 +0000", "day name does not match the date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [t, err] = ParseRFC1123Z(c.in);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.reason));
    EXPECT_THAT(err.message(), Not(HasSubstr("\n")));
  }
  EXPECT_EQ(ParseRFC1123Z("").err.message(),
            "cannot read \"\" as an RFC 1123 date with a numeric zone, such as "
            "\"Wed, 04 Nov 2020 14:03:57 +0000\": wrong length");
}

// Trailing zeros of the fraction are dropped, so 123456780 gives .12345678 and 0 gives no fraction
// at all. Nanoseconds count forward even before 1970: -1 with 999999999 is one nanosecond before
// the epoch. The last row shows that the year limits apply to the local time.
TEST(FormatRFC3339Nano, WritesLocalTimeFractionAndZone) {
  const struct {
    Instant t;
    std::string_view want;
  } cases[] = {
      {Instant{}, "0001-01-01T00:00:00Z"},
      {{1604498637, 0, 0}, "2020-11-04T14:03:57Z"},
      {{1604498637, 500000000, 0}, "2020-11-04T14:03:57.5Z"},
      {{1604498637, 1, 0}, "2020-11-04T14:03:57.000000001Z"},
      {{1604498637, 123456780, 0}, "2020-11-04T14:03:57.12345678Z"},
      {{1604498637, 0, 39600}, "2020-11-05T01:03:57+11:00"},
      {{1604498637, 0, -5400}, "2020-11-04T12:33:57-01:30"},
      {{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200 + 3600, 0, -3600}, "0000-01-01T00:00:00-01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto [text, err] = FormatRFC3339Nano(c.t);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(text, c.want);
  }
}

// Adding the offset to kMax or kMin would overflow a signed 64-bit integer, which is undefined
// behaviour, so the range has to be settled without that plain sum.
TEST(FormatRFC3339Nano, RejectsYearsOutsideFourDigits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Instant cases[] = {
      {253402300800, 0, 0},     // 10000-01-01T00:00:00Z
      {253402300799, 0, 3600},  // the same point shown an hour east
      {-62167219201, 0, 0},     // one second before year 0
      {-62167219200, 0, -1},    // year 0 starts, shown a second west
      {kMax, 0, 86340},         // past the range altogether
      {kMin, 0, -86340},
  };
  for (const Instant& t : cases) {
    SCOPED_TRACE(t.unixSeconds);
    auto [text, err] = FormatRFC3339Nano(t);
    EXPECT_EQ(err.message(), "cannot write an instant as RFC 3339: year outside of range [0,9999]");
    EXPECT_EQ(text, "");
  }
}

TEST(ParseRFC3339, ReadsWhatTheWriterWrites) {
  const Instant cases[] = {
      Instant{},
      {1604498637, 0, 0},
      {1604498637, 500000000, 39600},
      {1604498637, 1, -5400},
      {-62167219200, 999999999, 0},
      {253402300799, 10, 0},
  };
  for (const Instant& t : cases) {
    // A failed write would leave an empty text here, which the reader refuses, so the assertion
    // below catches it too.
    const std::string text = FormatRFC3339Nano(t).value;
    SCOPED_TRACE(text);
    auto [back, err] = ParseRFC3339(text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, t);
  }
  // The writer drops trailing zeros and so cannot yield .50, which is why this text is tested by
  // hand.
  EXPECT_EQ(ParseRFC3339("2020-11-04T14:03:57.50+01:00").value,
            (Instant{1604498637 - 3600, 500000000, 3600}));
}

TEST(ParseRFC3339, RejectsOtherTexts) {
  for (std::string_view in :
       {"", "2020-11-04T14:03:57", "2020-11-04t14:03:57Z", "2020-11-04 14:03:57Z",
        "2020-11-04T14:03:57z", "2020-11-04T14:03:57.Z", "2020-11-04T14:03:57.1234567891Z",
        "2020-11-04T14:03:57+01", "2020-11-04T14:03:57+0100", "2020-11-04T14:03:57+24:00",
        "2020-02-30T14:03:57Z", "2020-13-04T14:03:57Z", "2020-11-04T14:03:60Z",
        "2020-11-04T14:03:57Z ", "20201-11-04T14:03:57Z", "2020-11-04T14:03:57.5\n"}) {
    SCOPED_TRACE(in);
    auto [t, err] = ParseRFC3339(in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("cannot read ", 0), 0u) << err.message();
    EXPECT_THAT(err.message(), Not(HasSubstr("\n")));
  }
}

// Sets TZ for one test and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was unset must be removed again, since an empty value could select UTC instead
      // of the system's zone.
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(Now, CarriesTheLocalOffset) {
  {
    ScopedTimeZone tz("XYZ-05:30");  // POSIX signs: five and a half hours east
    const Instant before{time(nullptr), 0, 0};
    const Instant t = Now();
    EXPECT_EQ(t.offsetSeconds, 5 * 3600 + 1800);
    EXPECT_GE(t.unixSeconds, before.unixSeconds);
    EXPECT_LE(t.unixSeconds, time(nullptr));
  }
  // The first guard has ended with its block, so this one saves the original TZ and not XYZ.
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(Now().offsetSeconds, 0);
}

}  // namespace
}  // namespace app
