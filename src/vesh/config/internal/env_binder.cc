/*
 * Fills integer fields from environment variables. bindEnv walks the bindings in order and hands
 * each value it finds to parseEnvInt, which strips the sign and radix prefix and then reads the
 * digits as an unsigned magnitude. A field is written only after its text has parsed in full, so a
 * bad value leaves it untouched.
 */
#include "vesh/config/internal/env_binder.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"

namespace config {

base::Result<std::int64_t> parseEnvInt(std::string_view text) {
  if (text.empty()) return {0, base::Error("empty value")};
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Both prefixes need at least two characters, so a lone "0" stays decimal. "010" gives 8, while
  // "08" fails because 8 is no octal digit.
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // from_chars on an unsigned type takes digits only: no sign, no prefix.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, radix);
  // Tested before the range, so too many digits followed by a letter count as invalid syntax. The
  // empty check catches a bare sign or "0x".
  if (text.empty() || end != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return {0, base::Error("invalid syntax")};
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // A negative magnitude may be one larger, 9223372036854775808, which is the lowest 64-bit value.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return {0, base::Error("value out of range")};
  }
  if (!negative) return {static_cast<std::int64_t>(magnitude), {}};
  // Negate in unsigned arithmetic so that the lowest value does not overflow.
  return {static_cast<std::int64_t>(0 - magnitude), {}};
}

base::Error bindEnv(std::string_view prefix, std::span<const EnvBinding> bindings) {
  for (const EnvBinding& b : bindings) {
    const std::string primary =
        base::AsciiToUpper(std::string(prefix) + "_" + std::string(b.binderName));
    const char* value = std::getenv(primary.c_str());
    // The fallback name is looked up as written, without upper-casing.
    if (value == nullptr) value = std::getenv(std::string(b.binderName).c_str());
    if (value == nullptr) continue;
    const auto [number, err] = parseEnvInt(value);
    if (err) {
      return base::Errorf("env: variable %q for field %s: cannot parse %q as int64: %s",
                          {primary, b.fieldName, value, err});
    }
    *b.field = number;
  }
  return {};
}

}  // namespace config
