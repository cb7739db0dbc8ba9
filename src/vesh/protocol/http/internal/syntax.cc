#include "vesh/protocol/http/internal/syntax.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "vesh/base/format.h"

namespace http::internal {
namespace {

// Token characters in the case they take at the start of a name part
// ("-" starts one) and elsewhere; 0 for characters that are no token.
constexpr std::array<char, 256> caseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    char m = static_cast<char>(c);
    if (upper && c >= 'a' && c <= 'z') m = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') m = static_cast<char>(c - 'A' + 'a');
    t[c] = m;
  }
  return t;
}
constexpr std::array<char, 256> kUpperToken = caseTable(true);
constexpr std::array<char, 256> kLowerToken = caseTable(false);

// Field values may hold any byte but the controls other than HTAB.
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = true;
  t[0x7f] = false;
  t['\t'] = true;
  return t;
}();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Values are the bulk of a header block, so they are checked eight bytes at
// a time: a word without a byte below 0x20 and without 0x7F is fine as it
// is; any other word is checked byte by byte (HTAB is allowed).
bool validValue(std::string_view v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    const std::uint64_t belowSpace = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t y = x ^ (kOnes * 0x7f);
    const std::uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((belowSpace | del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!kValueChars[static_cast<unsigned char>(v[j])]) return false;
    }
  }
  for (; i < v.size(); ++i) {
    if (!kValueChars[static_cast<unsigned char>(v[i])]) return false;
  }
  return true;
}

}  // namespace

base::Error stripLineEnd(std::string_view line, std::string_view& content) {
  if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n') {
    return base::Errorf("malformed line ending in %q", {line});
  }
  content = line.substr(0, line.size() - 2);
  return {};
}

base::Error parseField(std::string_view content, std::string& name, std::string_view& value) {
  if (!content.empty() && isBlank(content.front())) {
    return base::Errorf("obsolete line folding in header block: %q", {content});
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("malformed MIME header line: %q", {content});
  }
  const std::string_view rawName = content.substr(0, colon);
  name.resize(rawName.size());
  bool upper = true;
  for (std::size_t i = 0; i < rawName.size(); ++i) {
    const auto c = static_cast<unsigned char>(rawName[i]);
    const char m = upper ? kUpperToken[c] : kLowerToken[c];
    if (m == 0) return base::Errorf("invalid header field name %q", {rawName});
    name[i] = m;
    upper = c == '-';
  }
  if (name.empty()) return base::Errorf("invalid header field name %q", {rawName});

  std::string_view v = content.substr(colon + 1);
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  if (!validValue(v)) return base::Errorf("invalid header field value for %q", {name});
  value = v;
  return {};
}

}  // namespace http::internal
