/*
 * Steps through UTF-8 text one rune at a time to count, decode, cut and quote it, and encodes
 * runes back. runeLen sets the step for the loops; as it returns at least 1, they end on malformed
 * input too. quote decodes a rune, has quoteRune escape it or pass it to appendRune unchanged,
 * then advances by the decoded length. No state is kept between calls.
 */
#include "vesh/base/internal/utf8.h"

#include <cstdio>

#include "vesh/base/utf8.h"

namespace base::internal {

std::size_t runeLen(std::string_view s) {
  const std::size_t n = ValidUtf8Length(s);
  return n == 0 ? 1 : n;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += runeLen(s.substr(i))) ++n;
  return n;
}

char32_t decodeRune(std::string_view s, std::size_t& len) {
  len = runeLen(s);
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return c0 < 0x80 ? c0 : 0xFFFD;
  // The mask strips the length marker from the lead byte, and each later byte adds six bits. For
  // E2 82 AC, len is 3 and the mask 0x0F, so r goes 0x2, 0x82, 0x20AC.
  char32_t r = c0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return r;
}

void appendRune(std::string& out, std::uint64_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string quoteRune(char32_t r, char quote) {
  std::string q;
  switch (r) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    case '\\': return "\\\\";
    default: break;
  }
  if (r == static_cast<char32_t>(quote)) return std::string("\\") + quote;
  char buf[16];
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    return buf;
  }
  if (r >= 0x80 && r < 0xA0) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    return buf;
  }
  appendRune(q, r);
  return q;
}

// A double-quoted text with backslash escapes (\n, \t, \", \uXXXX); invalid UTF-8 bytes become
// \xNN.
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t r = decodeRune(s.substr(i), len);
    // Length 1 tells a bad byte from a U+FFFD really present in the text, which takes three bytes
    // and is copied as it stands.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      q += buf;
    } else {
      q += quoteRune(r, '"');
    }
    i += len;
  }
  q += '"';
  return q;
}

std::string_view truncateRunes(std::string_view s, int prec) {
  if (prec < 0) return s;
  std::size_t i = 0;
  // Advancing by whole runes keeps a valid multi-byte sequence from being split; the result is a
  // view into the bytes of `s`.
  for (int n = 0; n < prec && i < s.size(); ++n) i += runeLen(s.substr(i));
  return s.substr(0, i);
}

}  // namespace base::internal
