#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/format.h"

// The pieces of a log line that do not depend on a logger:
//   2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin main/main.src:61: INFO   Starting
//   `--------- formatTime ----'                                 `formatFileName'
namespace logger::internal {

// A wall-clock instant: seconds since the Unix epoch and nanoseconds within
// that second (0..999'999'999).
struct WallTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
};

WallTime wallClockNow();

// Appends the decimal digits of `value`, padded on the left with '0' to at
// least `width` digits; a negative width means no padding. The digits are
// built in a 20-byte scratch area, enough for any 64-bit value.
void itoa(std::string& buf, std::uint64_t value, int width);

// Appends the instant in UTC as "YYYY/MM/DD hh:mm:ss.uuuuuu": at least four
// year digits, microseconds truncated, no zone.
void formatTime(std::string& buf, WallTime t);

// The last two sections of `path` ("/a/b/c.src" -> "b/c.src"). The byte at
// position 0 is never examined, so "/b/c.src" stays whole.
std::string_view shortenPath(std::string_view path);

// Appends "<shortened path>:<line>:", or "????:0:" for an empty path.
void formatFileName(std::string& buf, std::string_view path, std::uint32_t line);

// Copies `n` bytes, never through the C library's memcpy: a call there would
// touch a page of code of its own (see FixedLine). One copy out of line keeps
// the entry path's code on fewer pages than a copy inlined at every put.
void copyBytes(char* to, const char* from, std::size_t n);

// A line assembled in a fixed area of the caller's; the entry's fast path
// (logger_impl.cc). Nothing here calls into the C library: after each
// write(2) the TLB is cold, and every further page of code an entry touches
// costs a page walk (bench/log_entry_benchmark.cc, BM_RawWriteThenCallPages).
class FixedLine {
 public:
  FixedLine(char* begin, std::size_t capacity) : begin_(begin), p_(begin), end_(begin + capacity) {}

  // Each put fails (and keeps failing) once the area would overflow.
  bool put(std::string_view s) {
    if (!ok_ || s.size() > static_cast<std::size_t>(end_ - p_)) return ok_ = false;
    copyBytes(p_, s.data(), s.size());
    p_ += s.size();
    return true;
  }
  bool put(char c) {
    if (!ok_ || p_ == end_) return ok_ = false;
    *p_++ = c;
    return true;
  }
  // Appends the decimal digits of `value`, as itoa(buf, value, -1) does.
  bool putDecimal(std::uint64_t value);
  // Appends `value` (below 1'000'000) as six digits, zero-padded.
  bool putSixDigits(std::uint32_t value);
  bool ok() const { return ok_; }
  std::string_view text() const { return {begin_, static_cast<std::size_t>(p_ - begin_)}; }
  bool endsWith(char c) const { return p_ != begin_ && p_[-1] == c; }

 private:
  char* const begin_;
  char* p_;
  char* const end_;
  bool ok_ = true;
};

// The first 20 bytes of formatTime's text ("2019/03/07 14:05:09."), kept for
// the second they were made for: entries within one second share them.
struct SecondText {
  std::int64_t sec = std::numeric_limits<std::int64_t>::min();
  std::size_t size = 0;
  char text[40] = {};
};

// Appends exactly what formatTime appends for `t`, reformatting the date and
// time in `cache` only when the second changes. Fails (appends nothing) for
// an nsec outside 0..999'999'999, which formatTime prints differently.
bool putTime(FixedLine& line, WallTime t, SecondText& cache);

// Appends exactly what base::Appendf appends for `format` and `args` when
// every conversion in it is "%%", or "%s"/"%v" of a text, or "%d"/"%v" of an
// integer, with no flag, width or precision, and every argument is used.
// Fails for any other format (the caller then uses base::Appendf), or when
// the line is full; what it appended so far is then left in `line`.
bool putPlainFormat(FixedLine& line, std::string_view format, std::span<const base::Arg> args);

}  // namespace logger::internal
