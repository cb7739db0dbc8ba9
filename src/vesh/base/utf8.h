#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// The length (1 to 4) of the well-formed UTF-8 sequence that begins `s`, or 0
// when `s` is empty or begins with none: a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate or a value past U+10FFFF.
// Every reader of UTF-8 in the project decides validity here, so that the
// formatter and the JSON writers never disagree on what a character is.
std::size_t ValidUtf8Length(std::string_view s);

}  // namespace base
