// The date readers on arbitrary text; what they accept must write and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesh/app/timefmt.h"

// The longest date either reader accepts has 35 bytes; longer texts only
// meet the length checks, and their error texts (the whole input, quoted)
// made a long run slow down as its inputs grew.
constexpr std::size_t kMaxInput = 64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& parsed : {app::ParseRFC1123Z(text), app::ParseRFC3339(text)}) {
    if (parsed.err) {
      if (parsed.err.message().find('\n') != std::string_view::npos) __builtin_trap();
      continue;
    }
    const auto written = app::FormatRFC3339Nano(parsed.value);
    if (written.err) __builtin_trap();  // four-digit years always fit
    const auto back = app::ParseRFC3339(written.value);
    if (back.err || !(back.value == parsed.value)) __builtin_trap();
  }
  return 0;
}
