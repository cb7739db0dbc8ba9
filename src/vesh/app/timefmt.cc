/*
 * Reads the clock and converts instants to and from text. An instant is held as Unix seconds,
 * nanoseconds and the zone offset it was written with, so the local time can be shown again. Both
 * parsers check the layout first, then collect the digits into Fields, check their ranges and
 * share one conversion to Unix seconds. The formatter goes the other way and refuses years that
 * four digits cannot hold. Failures are returned as errors that quote the text and give the
 * reason.
 */
#include "vesh/app/timefmt.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"

namespace app {
namespace {

namespace chr = std::chrono;

// Sunday comes first so that an index equals the value of weekday::c_encoding(), with which
// ParseRFC1123Z compares it.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The years both forms can hold.
constexpr chr::sys_days kFirstDay = chr::year(0) / chr::January / 1;
// Exclusive bound: 9999-12-31T23:59:59 is the last second that passes.
constexpr chr::sys_days kEndDay = chr::year(10000) / chr::January / 1;

// Reads exactly `n` decimal digits at `pos`; -1 when any is missing.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // This bounds check lets callers ask for positions past the end of a short text and get -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Position of `s` in `names` regardless of letter case, or -1; "WED" is found as 3.
template <std::size_t N>
int indexOfName(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (base::EqualsIgnoreCase(names[i], s)) return static_cast<int>(i);
  }
  return -1;
}

// A date and time of day as read from text: each field holds its digits
// (at most four), or -1 where a digit was missing.
struct Fields {
  int year, month, day, hour, minute, second;

  bool complete() const {
    return year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 && second >= 0;
  }
  // Needs complete fields: a -1 would turn into a large unsigned month or day. The result may
  // still be no real date, which checkFields finds out.
  chr::year_month_day date() const {
    return {chr::year(year), chr::month(static_cast<unsigned>(month)),
            chr::day(static_cast<unsigned>(day))};
  }
};

// Checks the ranges of complete fields; the reason on failure, empty when all fit.
std::string_view checkFields(const Fields& f) {
  // The month is tested on its own first, because the whole date is also invalid when only the
  // month is wrong. The second test knows month lengths and leap years: 29 February passes for
  // 2020 but not for 2021.
  if (!f.date().month().ok()) return "month out of range";
  if (!f.date().ok()) return "day out of range";
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  // A leap second written as 60 is refused too.
  if (f.second > 59) return "second out of range";
  return {};
}

// Local time minus the offset is UTC: 2020-11-04 14:03:57 with offset 3600 is 13:03:57 UTC, or
// 1604495037.
std::int64_t unixFromFields(const Fields& f, int offsetSeconds) {
  const chr::sys_seconds t = chr::sys_days(f.date()) + chr::hours(f.hour) + chr::minutes(f.minute) +
                             chr::seconds(f.second - offsetSeconds);
  return t.time_since_epoch().count();
}

// Writes `v`, which must not be negative, with zeros in front up to `width`; a longer number is
// not cut. The digits come out last first, so 4 with width 2 is stored as '4', '0' and then copied
// backwards as "04".
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) out += buf[--n];
}

}  // namespace

Instant Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t secs = ts.tv_sec;
  Instant t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
  // tm_gmtoff is the number of seconds east of UTC, with daylight saving time included. If the
  // conversion fails, the offset keeps its default and the time itself is still good.
  if (localtime_r(&secs, &local) != nullptr) {
    t.offsetSeconds = static_cast<std::int32_t>(local.tm_gmtoff);
  }
  return t;
}

// "Wed, 04 Nov 2020 14:03:57 +0000"
//  0123456789012345678901234567890
base::Result<Instant> ParseRFC1123Z(std::string_view text) {
  const auto fail = [text](std::string_view reason) {
    return base::Result<Instant>{
        {},
        base::Errorf("cannot read %q as an RFC 1123 date with a numeric zone, such as "
                     "\"Wed, 04 Nov 2020 14:03:57 +0000\": %s",
                     {text, reason})};
  };
  // With the length fixed at 31, the indexes and substrings below are all in range.
  if (text.size() != 31) return fail("wrong length");
  const int weekday = indexOfName(kDayNames, text.substr(0, 3));
  if (weekday < 0) return fail("unknown day name");
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail("separators out of place");
  }
  const int month = indexOfName(kMonthNames, text.substr(8, 3));
  if (month < 0) return fail("unknown month name");
  // The month index counts from 0 and the calendar month from 1, hence the + 1: "Nov" is 10 and
  // becomes 11.
  const Fields f{digits(text, 12, 4), month + 1,           digits(text, 5, 2),
                 digits(text, 17, 2), digits(text, 20, 2), digits(text, 23, 2)};
  if (!f.complete()) return fail("digit expected");
  if (const std::string_view bad = checkFields(f); !bad.empty()) return fail(bad);
  const int zoneHours = digits(text, 27, 2), zoneMinutes = digits(text, 29, 2);
  if ((text[26] != '+' && text[26] != '-') || zoneHours < 0 || zoneMinutes < 0) {
    return fail("zone offset must be a sign and four digits");
  }
  if (zoneHours > 23 || zoneMinutes > 59) return fail("zone offset out of range");
  // A day name that contradicts the date means the text was not made by a
  // clock; taking either half would hide that.
  if (chr::weekday(chr::sys_days(f.date())).c_encoding() != static_cast<unsigned>(weekday)) {
    return fail("day name does not match the date");
  }
  // The sign applies to hours and minutes together: "-0130" gives -(3600 + 1800) = -5400.
  const int offset = (text[26] == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
  return {Instant{unixFromFields(f, offset), 0, offset}, {}};
}

// "2006-01-02T15:04:05.999999999Z07:00" with the fraction's trailing zeros
// dropped and "Z" for a zero offset.
base::Result<std::string> FormatRFC3339Nano(const Instant& t) {
  std::int64_t local;
  // An extreme instant could overflow the sum, which is undefined for signed integers; the builtin
  // reports it instead.
  if (__builtin_add_overflow(t.unixSeconds, static_cast<std::int64_t>(t.offsetSeconds), &local)) {
    return {{}, base::Error("cannot write an instant as RFC 3339: year outside of range [0,9999]")};
  }
  const chr::sys_seconds localTime{chr::seconds(local)};
  // The local time is tested, not UTC, since its year is the one written: 9999-12-31 23:30 UTC at
  // +01:00 is refused.
  if (localTime < kFirstDay || localTime >= kEndDay) {
    return {{}, base::Error("cannot write an instant as RFC 3339: year outside of range [0,9999]")};
  }
  // Floor rounds down before 1970 as well, so the time of day is not negative: -1 second is day -1
  // at 23:59:59.
  const chr::sys_days day = chr::floor<chr::days>(localTime);
  const chr::year_month_day date(day);
  const chr::hh_mm_ss time(localTime - day);
  std::string out;
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, time.hours().count(), 2);
  out += ':';
  appendDigits(out, time.minutes().count(), 2);
  out += ':';
  appendDigits(out, time.seconds().count(), 2);
  if (t.nanos > 0) {
    std::string frac;
    // All nine places are written first, as leading zeros count: 500000 gives "000500000", which
    // is cut to "0005".
    appendDigits(frac, t.nanos % 1000000000, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Widened to 64 bits before the sign change, since the smallest 32-bit value has no positive
    // counterpart. An offset of -5400 gives 90 minutes, written as "-01:30".
    const std::int64_t minutes =
        (t.offsetSeconds < 0 ? -std::int64_t{t.offsetSeconds} : t.offsetSeconds) / 60;
    out += t.offsetSeconds < 0 ? '-' : '+';
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
  }
  return {std::move(out), {}};
}

base::Result<Instant> ParseRFC3339(std::string_view text) {
  const auto fail = [text](std::string_view reason) {
    return base::Result<Instant>{{},
                                 base::Errorf("cannot read %q as an RFC 3339 instant, such as "
                                              "\"2020-11-04T14:03:57.5+01:00\": %s",
                                              {text, reason})};
  };
  // "2006-01-02T15:04:05" is 19 characters; a zone follows.
  if (text.size() < 20) return fail("too short");
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return fail("separators out of place");
  }
  const Fields f{digits(text, 0, 4),  digits(text, 5, 2),  digits(text, 8, 2),
                 digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2)};
  if (!f.complete()) return fail("digit expected");
  if (const std::string_view bad = checkFields(f); !bad.empty()) return fail(bad);
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t n = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      // Nine digits are at most 999999999, which fits 32 bits; stopping at a tenth keeps `nanos`
      // from overflowing.
      if (n == 9) return fail("more than nine fraction digits");
      nanos = nanos * 10 + (text[pos] - '0');
    }
    if (n == 0) return fail("fraction digits expected after the point");
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with n = 1 and multiplied by
    // ten eight times, giving 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  const std::string_view zone = text.substr(pos);
  int offset = 0;
  if (zone != "Z") {
    // A text that ends after its fraction leaves `zone` empty; digits then returns -1, and the
    // size test below comes before any indexing.
    const int hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || hours < 0 ||
        minutes < 0) {
      return fail("zone must be Z or a sign, hh:mm");
    }
    if (hours > 23 || minutes > 59) return fail("zone offset out of range");
    offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  return {Instant{unixFromFields(f, offset), nanos, offset}, {}};
}

}  // namespace app
