// Chunk-size lines: "1a", "1a;name", "1a ; name = value", "1a;n=\"quoted\"".
#include <cstdint>

#include "vesh/base/ascii.h"
#include "vesh/http1/http1.h"

namespace http1 {
namespace {

std::string_view dropBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenByte(s[n])) ++n;
  return n;
}

// The length of the quoted-string at the start of `s` (RFC 9110 section
// 5.6.4: backslash escapes any field-value byte), or 0 when it is not one.
std::size_t quotedLength(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\' && ++i == s.size()) return 0;
    if (!IsFieldValueByte(s[i])) return 0;
  }
  return 0;  // no closing quote
}

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool validExtensions(std::string_view s) {
  while (!s.empty()) {
    s = dropBlanks(s);
    if (s.empty() || s.front() != ';') return false;  // blanks lead to ";" only
    s = dropBlanks(s.substr(1));
    std::size_t n = tokenLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
    const std::string_view afterName = dropBlanks(s);
    if (afterName.empty() || afterName.front() != '=') continue;
    s = dropBlanks(afterName.substr(1));
    n = !s.empty() && s.front() == '"' ? quotedLength(s) : tokenLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

ChunkLine ParseChunkLine(std::string_view line) {
  ChunkLine out;
  std::size_t i = 0;
  for (int digit; i < line.size() && (digit = base::HexDigitValue(line[i])) >= 0; ++i) {
    if (out.size > (static_cast<std::uint64_t>(INT64_MAX) >> 4)) {
      return {0, ChunkFault::kSizeTooLarge};
    }
    out.size = out.size << 4 | static_cast<std::uint64_t>(digit);
  }
  if (i == 0) return {0, ChunkFault::kBadSize};
  if (!validExtensions(line.substr(i))) return {0, ChunkFault::kBadExtension};
  return out;
}

}  // namespace http1
