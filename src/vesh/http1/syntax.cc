// Byte classes, field lines, lists and connection options.
#include <cstdint>
#include <cstring>

#include "vesh/base/ascii.h"
#include "vesh/http1/http1.h"

namespace http1 {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Values are the bulk of a head, so they are checked eight bytes at a time:
// a word without a byte below 0x20 and without 0x7F is fine as it is; any
// other word is checked byte by byte (HTAB is allowed).
bool IsFieldValue(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, value.data() + i, 8);
    const std::uint64_t belowSpace = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t y = x ^ (kOnes * 0x7f);
    const std::uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((belowSpace | del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!IsFieldValueByte(value[j])) return false;
    }
  }
  for (; i < value.size(); ++i) {
    if (!IsFieldValueByte(value[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

FieldLine ParseFieldLine(std::string_view line) {
  FieldLine out;
  if (!line.empty() && IsBlank(line.front())) {
    out.fault = FieldFault::kFolded;
    return out;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    out.fault = FieldFault::kNoColon;
    return out;
  }
  out.name = line.substr(0, colon);
  if (!IsToken(out.name)) {
    out.fault = FieldFault::kBadName;
    return out;
  }
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) {
    out.fault = FieldFault::kBadValue;
    return out;
  }
  out.value = value;
  return out;
}

bool HasListItem(std::string_view value, std::string_view item, ListSeparators separators) {
  bool found = false;
  ForEachListItem(value, separators, [&](std::string_view each) {
    found = found || base::EqualsIgnoreCase(each, item);
  });
  return found;
}

void AddConnectionOptions(std::string_view value, ListSeparators separators,
                          ConnectionOptions& options) {
  ForEachListItem(value, separators, [&](std::string_view option) {
    options.close = options.close || base::EqualsIgnoreCase(option, "close");
    options.keepAlive = options.keepAlive || base::EqualsIgnoreCase(option, "keep-alive");
  });
}

bool EndsConnection(const ConnectionOptions& options, int minorVersion) {
  return options.close || (minorVersion == 0 && !options.keepAlive);
}

}  // namespace http1
