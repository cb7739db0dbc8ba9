/*
 * Converts between instants and text: reads RFC 1123 and RFC 3339 dates and writes RFC 3339 with
 * fractions. An Instant keeps the UTC seconds since 1970, the nanoseconds and the zone offset
 * apart, so the clock time of a text is not lost beside the moment it names. Both parsers check
 * the shape, then the digits, then the ranges, and only then do day arithmetic, which does not
 * check its input. Writing goes the other way, through civilFromDays.
 */
#include "vesh/app/timefmt.h"

#include <time.h>

#include <array>
#include <cstdint>

#include "vesh/base/format.h"

namespace app {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// Days since 1970-01-01 in the proleptic Gregorian calendar, valid for any
// year the int64 range allows (the C library's timegm stops short of year 1
// on some systems and reports failure ambiguously).
std::int64_t daysFromCivil(Civil c) {
  // Years are counted from 1 March, so a leap day falls at the year's end and one formula covers
  // the month lengths. An era is 400 years, or 146097 days. For 1970-01-01: y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  const std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (c.month + (c.month > 2 ? -3 : 9)) + 2) / 5 + c.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. For -1: era 4, doe 135079, yoe 369, doy 305 and mp 9, which gives
// 1969-12-31.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out first, so that dividing by 365 gives 0 to 399 even on the era's last
  // day, doe 146096.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 is Sunday; 1970-01-01 was a Thursday.
int weekdayFromDays(std::int64_t z) {
  // The remainder keeps the dividend's sign: -5 gives -1, which is turned into 6, a Saturday.
  const std::int64_t r = (z + 4) % 7;
  return static_cast<int>(r < 0 ? r + 7 : r);
}

// The month indexes the table, so it must be 1 to 12; checkFields tests it before calling.
// February has 28 days in 1900 and 29 in 2000.
int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Integer division rounds toward zero; this rounds down, so second -1 falls on day -1 and not on
// day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `n` decimal digits at `pos`; -1 when any is missing.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Tests the bounds itself, so callers may ask beyond the end of a short text.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool equalFold3(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives the position from 0, or -1. Day names need no shift, as Sunday is 0 in weekdayFromDays
// too; months need 1 added.
template <std::size_t N>
int indexOfName(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (equalFold3(names[i], s)) return static_cast<int>(i);
  }
  return -1;
}

struct Fields {
  Civil date;
  int hour, minute, second;
};

// Checks the ranges of a date and time of day read from text; the reason on
// failure, empty when all fit.
std::string_view checkFields(const Fields& f) {
  if (f.date.month < 1 || f.date.month > 12) return "month out of range";
  if (f.date.day < 1 || f.date.day > daysInMonth(f.date.year, f.date.month)) {
    return "day out of range";
  }
  // There are no lower bounds because the parsers have already refused the -1 that digits returns.
  // A leap second, 60, is refused.
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  if (f.second > 59) return "second out of range";
  return {};
}

// The fields are local time, so the offset is taken away: 14:03:57 at +01:00 is 13:03:57 UTC.
std::int64_t unixFromFields(const Fields& f, int offsetSeconds) {
  return daysFromCivil(f.date) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second -
         offsetSeconds;
}

// The value must not be negative. Digits go into buf last one first and are then read backwards; 7
// with width 2 becomes "07". Longer values are not cut to the width.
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
  // The fixed length lets the code below index the text without further tests.
  if (text.size() != 31) return fail("wrong length");
  const int weekday = indexOfName(kDayNames, text.substr(0, 3));
  if (weekday < 0) return fail("unknown day name");
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail("separators out of place");
  }
  const int month = indexOfName(kMonthNames, text.substr(8, 3));
  if (month < 0) return fail("unknown month name");
  Fields f{{digits(text, 12, 4), month + 1, digits(text, 5, 2)},
           digits(text, 17, 2),
           digits(text, 20, 2),
           digits(text, 23, 2)};
  if (f.date.year < 0 || f.date.day < 0 || f.hour < 0 || f.minute < 0 || f.second < 0) {
    return fail("digit expected");
  }
  if (const std::string_view bad = checkFields(f); !bad.empty()) return fail(bad);
  const int zoneHours = digits(text, 27, 2), zoneMinutes = digits(text, 29, 2);
  if ((text[26] != '+' && text[26] != '-') || zoneHours < 0 || zoneMinutes < 0) {
    return fail("zone offset must be a sign and four digits");
  }
  if (zoneHours > 23 || zoneMinutes > 59) return fail("zone offset out of range");
  // A day name that contradicts the date means the text was not made by a
  // clock; taking either half would hide that.
  if (weekdayFromDays(daysFromCivil(f.date)) != weekday) {
    // The days are compared in the text's own zone, before the offset is applied; near midnight
    // the UTC day may be another.
    return fail("day name does not match the date");
  }
  const int offset = (text[26] == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
  return {Instant{unixFromFields(f, offset), 0, offset}, {}};
}

// "2006-01-02T15:04:05.999999999Z07:00" with the fraction's trailing zeros
// dropped and "Z" for a zero offset.
base::Result<std::string> FormatRFC3339Nano(const Instant& t) {
  std::int64_t local;
  // Near the int64 limits the sum could overflow, which is undefined for signed numbers; the
  // builtin reports it instead.
  if (__builtin_add_overflow(t.unixSeconds, static_cast<std::int64_t>(t.offsetSeconds), &local)) {
    return {{}, base::Error("cannot write an instant as RFC 3339: year outside of range [0,9999]")};
  }
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  // Has to come before any digits are written, since appendDigits needs a value that is not
  // negative.
  if (c.year < 0 || c.year > 9999) {
    return {{}, base::Error("cannot write an instant as RFC 3339: year outside of range [0,9999]")};
  }
  std::string out;
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, secOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secOfDay % 60, 2);
  if (t.nanos > 0) {
    std::string frac;
    // Padded to nine digits first, because leading zeros count: 5000000 gives "005000000" and then
    // ".005".
    appendDigits(frac, t.nanos % 1000000000, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Widened before the sign is changed, as the lowest int32 has no positive counterpart. An
    // offset of -19800 gives 330 minutes, "-05:30".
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
  Fields f{{digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2)},
           digits(text, 11, 2),
           digits(text, 14, 2),
           digits(text, 17, 2)};
  if (f.date.year < 0 || f.date.month < 0 || f.date.day < 0 || f.hour < 0 || f.minute < 0 ||
      f.second < 0) {
    return fail("digit expected");
  }
  if (const std::string_view bad = checkFields(f); !bad.empty()) return fail(bad);
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    std::size_t n = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      // Nine digits reach 999999999 at most, which fits in an int32; a tenth is refused, not
      // rounded.
      if (n == 9) return fail("more than nine fraction digits");
      nanos = nanos * 10 + (text[pos] - '0');
    }
    if (n == 0) return fail("fraction digits expected after the point");
    // Scales to nanoseconds: ".5" leaves n at 1, so 5 is multiplied by ten eight times and becomes
    // 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  const std::string_view zone = text.substr(pos);
  int offset = 0;
  if (zone != "Z") {
    // digits gives -1 for a short zone, and the size test stands before zone[0], so an empty zone
    // is refused without being indexed.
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
