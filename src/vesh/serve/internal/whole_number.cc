/*
 * Reads text as a 64-bit integer within given bounds and words that same demand for error texts.
 */
#include "vesh/serve/internal/whole_number.h"

#include <charconv>
#include <limits>

namespace serve::internal {

std::optional<std::int64_t> parseWholeNumber(std::string_view text, std::int64_t min,
                                             std::int64_t max) {
  // from_chars takes a leading "-" but no "+"; a lone "-" has no digit.
  std::int64_t n = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // from_chars stops at the first character it cannot use: "12x" gives 12 without an error, with
  // stop at the "x", so the comparison with end is what refuses it.
  if (ec != std::errc() || stop != end || n < min || n > max) return std::nullopt;
  return n;
}

std::string wholeNumberWanted(std::int64_t min, std::int64_t max) {
  if (min == std::numeric_limits<std::int64_t>::min() &&
      max == std::numeric_limits<std::int64_t>::max()) {
    return "a whole number";
  }
  return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace serve::internal
