#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 helpers of the formatter. Invalid input never fails: a stray byte
// counts as one rune of its own.
namespace base::internal {

// Length of the UTF-8 sequence that starts `s` (not empty); 1 for a byte
// that starts no valid sequence (base::ValidUtf8Length decides).
std::size_t runeLen(std::string_view s);
// Number of runes in `s`, a stray byte counting as one.
std::size_t runeCount(std::string_view s);
// Decodes the rune that starts `s` (not empty) and sets `len` to its length;
// an invalid sequence yields U+FFFD with length 1.
char32_t decodeRune(std::string_view s, std::size_t& len);
// Appends the UTF-8 form of `r`; U+FFFD for a surrogate or a value past U+10FFFF.
void appendRune(std::string& out, std::uint64_t r);
// The rune in a quoted literal with escapes: \n, \t, \\, the quote itself,
// \xNN for other control bytes, \uNNNN for C1 controls.
std::string quoteRune(char32_t r, char quote);
// `s` in double quotes with backslash escapes (\n, \t, \", \uXXXX); invalid bytes become \xNN.
std::string quote(std::string_view s);
// The first `prec` runes of `s`, or all of it for a negative `prec`.
std::string_view truncateRunes(std::string_view s, int prec);

}  // namespace base::internal
