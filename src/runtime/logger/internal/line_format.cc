#include "vesh/runtime/logger/internal/line_format.h"

#include <time.h>

namespace logger::internal {

// Functions marked hot are on every entry's path (see logger_impl.cc).
[[gnu::hot]] WallTime wallClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

namespace {

// Writes the digits of `value`, zero-padded to `width` (at most 20), ending
// at `end`; returns where they start. `end` must have 20 bytes before it.
[[gnu::hot]] char* digitsBefore(char* end, std::uint64_t value, int width) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (end - p < width && end - p < 20) *--p = '0';
  return p;
}

// Appends digits to a raw buffer, zero-padded to `width`; the header's time
// is built there and handed to the line in one append.
[[gnu::hot]] char* putDigits(char* p, std::uint64_t value, int width) {
  char scratch[20];
  char* const end = scratch + sizeof scratch;
  const char* first = digitsBefore(end, value, width);
  while (first != end) *p++ = *first++;
  return p;
}

// The hot two-digit fields (month to second), without a loop.
char* putTwoDigits(char* p, unsigned value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

}  // namespace

[[gnu::hot]] void itoa(std::string& buf, std::uint64_t value, int width) {
  char scratch[20];
  char* const end = scratch + sizeof scratch;
  const char* first = digitsBefore(end, value, width);
  if (width > 20) buf.append(static_cast<std::size_t>(width - 20), '0');
  buf.append(first, static_cast<std::size_t>(end - first));
}

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// days_from_civil inverse); exact for every 64-bit second count we can meet.
[[gnu::hot]] Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

}  // namespace

[[gnu::hot]] void formatTime(std::string& buf, WallTime t) {
  std::int64_t days = t.sec / 86400;
  std::int64_t secOfDay = t.sec % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  char text[48];
  char* p = text;
  if (c.year < 0) *p++ = '-';  // only a badly set clock gets here
  p = putDigits(
      p, c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year),
      4);
  *p++ = '/';
  p = putTwoDigits(p, c.month);
  *p++ = '/';
  p = putTwoDigits(p, c.day);
  *p++ = ' ';
  p = putTwoDigits(p, static_cast<unsigned>(secOfDay / 3600));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secOfDay / 60 % 60));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secOfDay % 60));
  *p++ = '.';
  p = putDigits(p, static_cast<std::uint64_t>(t.nsec) / 1000, 6);
  buf.append(text, static_cast<std::size_t>(p - text));
}

[[gnu::hot]] std::string_view shortenPath(std::string_view path) {
  int slashes = 0;
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

[[gnu::hot]] void formatFileName(std::string& buf, std::string_view path, std::uint32_t line) {
  if (path.empty()) {
    buf += "????:0:";
    return;
  }
  buf += shortenPath(path);
  buf += ':';
  itoa(buf, line, -1);
  buf += ':';
}

}  // namespace logger::internal
