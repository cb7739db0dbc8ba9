#include "vesh/runtime/logger/internal/line_format.h"

#include <algorithm>
#include <chrono>

namespace logger::internal {

// Functions marked hot are on every entry's path (see logger_impl.cc).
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
  while (first != end) {
    *p++ = *first++;
    asm("" : "+r"(p));  // no memcpy call (see copyBytes)
  }
  return p;
}

// The hot two-digit fields (month to second), without a loop.
[[gnu::hot]] char* putTwoDigits(char* p, unsigned value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

}  // namespace

void itoa(std::string& buf, std::uint64_t value, int width) {
  char scratch[20];
  char* const end = scratch + sizeof scratch;
  const char* first = digitsBefore(end, value, width);
  if (width > 20) buf.append(static_cast<std::size_t>(width - 20), '0');
  buf.append(first, static_cast<std::size_t>(end - first));
}

namespace {

namespace chr = std::chrono;

// std::chrono::year holds the years -32767 to 32767; a clock set beyond
// them prints the nearest of those instants.
constexpr chr::sys_seconds kFirst = chr::sys_days(chr::year::min() / chr::January / 1);
constexpr chr::sys_seconds kLast =
    chr::sys_days(chr::year::max() / chr::December / 31) + chr::hours(24) - chr::seconds(1);

}  // namespace

namespace {

// formatTime's text, written at `text`, which must have 48 bytes; returns its end.
char* writeTime(char* text, WallTime t) {
  const chr::sys_seconds time = std::clamp(chr::sys_seconds(chr::seconds(t.sec)), kFirst, kLast);
  const chr::sys_days day = chr::floor<chr::days>(time);
  const chr::year_month_day date(day);
  const chr::hh_mm_ss clock(time - day);
  const int year = static_cast<int>(date.year());
  char* p = text;
  if (year < 0) *p++ = '-';  // only a badly set clock gets here
  p = putDigits(p, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  *p++ = '/';
  p = putTwoDigits(p, static_cast<unsigned>(date.month()));
  *p++ = '/';
  p = putTwoDigits(p, static_cast<unsigned>(date.day()));
  *p++ = ' ';
  p = putTwoDigits(p, static_cast<unsigned>(clock.hours().count()));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(clock.minutes().count()));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(clock.seconds().count()));
  *p++ = '.';
  return putDigits(p, static_cast<std::uint64_t>(t.nsec) / 1000, 6);
}

}  // namespace

void formatTime(std::string& buf, WallTime t) {
  char text[48];
  const char* end = writeTime(text, t);
  buf.append(text, static_cast<std::size_t>(end - text));
}

[[gnu::hot]] std::string_view shortenPath(std::string_view path) {
  int slashes = 0;
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

void formatFileName(std::string& buf, std::string_view path, std::uint32_t line) {
  if (path.empty()) {
    buf += "????:0:";
    return;
  }
  buf += shortenPath(path);
  buf += ':';
  itoa(buf, line, -1);
  buf += ':';
}

// In words, the last one overlapping the one before.
[[gnu::hot]] void copyBytes(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::uint64_t word;
      __builtin_memcpy(&word, from + i, 8);
      __builtin_memcpy(to + i, &word, 8);
      asm("" : "+r"(i));  // or the compiler turns the loop back into memcpy
    }
    std::uint64_t last;
    __builtin_memcpy(&last, from + n - 8, 8);
    __builtin_memcpy(to + n - 8, &last, 8);
  } else if (n >= 4) {
    std::uint32_t first, last;
    __builtin_memcpy(&first, from, 4);
    __builtin_memcpy(&last, from + n - 4, 4);
    __builtin_memcpy(to, &first, 4);
    __builtin_memcpy(to + n - 4, &last, 4);
  } else if (n > 0) {
    // One, two or three bytes: the first, the middle and the last.
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}

[[gnu::hot]] bool FixedLine::putDecimal(std::uint64_t value) {
  char scratch[20];
  char* const end = scratch + sizeof scratch;
  const char* first = digitsBefore(end, value, -1);
  return put(std::string_view(first, static_cast<std::size_t>(end - first)));
}

[[gnu::hot]] bool FixedLine::putSixDigits(std::uint32_t value) {
  if (!ok_ || end_ - p_ < 6) return ok_ = false;
  p_ = putTwoDigits(p_, value / 10000);
  p_ = putTwoDigits(p_, value / 100 % 100);
  p_ = putTwoDigits(p_, value % 100);
  return true;
}

[[gnu::hot]] bool putTime(FixedLine& line, WallTime t, SecondText& cache) {
  if (t.nsec < 0 || t.nsec > 999'999'999) return false;
  if (t.sec != cache.sec) {
    // The microseconds are always six digits here: the text before them is
    // the same for every instant of the second.
    const char* end = writeTime(cache.text, {t.sec, 0});
    cache.size = static_cast<std::size_t>(end - cache.text) - 6;
    cache.sec = t.sec;
  }
  return line.put(std::string_view(cache.text, cache.size)) &&
         line.putSixDigits(static_cast<std::uint32_t>(t.nsec) / 1000);
}

[[gnu::hot]] bool putPlainFormat(FixedLine& line, std::string_view format,
                                 std::span<const base::Arg> args) {
  std::size_t argi = 0;
  std::size_t literal = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (!line.put(format.substr(literal, i - literal)) || i + 1 == format.size()) return false;
    const char verb = format[++i];
    literal = i + 1;
    if (verb == '%') {
      line.put('%');
      continue;
    }
    if (argi == args.size()) return false;
    const base::Arg& a = args[argi++];
    using Kind = base::Arg::Kind;
    if (a.kind() == Kind::kString && (verb == 's' || verb == 'v')) {
      line.put(a.asString());
    } else if (a.kind() == Kind::kInt && (verb == 'd' || verb == 'v')) {
      const std::int64_t v = a.asInt();
      if (v < 0) line.put('-');
      line.putDecimal(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
    } else if (a.kind() == Kind::kUint && (verb == 'd' || verb == 'v')) {
      line.putDecimal(a.asUint());
    } else {
      return false;
    }
  }
  return line.put(format.substr(literal)) && argi == args.size();
}

}  // namespace logger::internal
