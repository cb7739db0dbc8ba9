#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve::internal {

// `text` as a decimal integer from `min` to `max`: an optional "-" and at
// least one digit, nothing else (no "+", no blanks). Absent otherwise, also
// past the 64-bit range.
std::optional<std::int64_t> parseWholeNumber(std::string_view text, std::int64_t min,
                                             std::int64_t max);

// What parseWholeNumber asks for, for error texts: "a whole number from 1 to
// 100", or "a whole number" when the range is the whole 64-bit one.
std::string wholeNumberWanted(std::int64_t min, std::int64_t max);

}  // namespace serve::internal
