#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesh/base/error.h"

namespace app {

// A wall-clock instant with the zone offset it is shown in. The default value
// is the zero instant, 0001-01-01T00:00:00Z.
struct Instant {
  // Seconds since 1970-01-01T00:00:00Z, whatever the offset.
  std::int64_t unixSeconds = -62135596800;
  std::int32_t nanos = 0;          // 0 to 999999999
  std::int32_t offsetSeconds = 0;  // east of UTC

  bool IsZero() const { return unixSeconds == Instant{}.unixSeconds && nanos == 0; }
  // Same point in time and same offset.
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The wall clock now, with the host's local offset at this moment.
Instant Now();

// Reads an RFC 1123 date with a numeric zone, "Wed, 04 Nov 2020 14:03:57 +0000"
// (names of days and months in any letter case). The day name must match the
// date. On failure the error is one line that quotes the text and says what
// is wrong with it.
base::Result<Instant> ParseRFC1123Z(std::string_view text);

// Writes `t` as RFC 3339 with up to nine fraction digits and no trailing
// zeros: "2020-11-04T14:03:57.5Z", "2020-11-04T15:03:57+01:00". Fails for a
// year outside 0 to 9999, which the form cannot hold.
base::Result<std::string> FormatRFC3339Nano(const Instant& t);

// Reads the form FormatRFC3339Nano writes ("T" and "Z" in upper case; one to
// nine fraction digits). On failure the error is one line.
base::Result<Instant> ParseRFC3339(std::string_view text);

}  // namespace app
