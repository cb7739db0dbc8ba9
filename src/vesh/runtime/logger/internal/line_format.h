#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace logger::internal
