/*
 * Checks and splits the lines of an HTTP header block, one line per call and with no state kept
 * between calls. StripLineEnd cuts off the CRLF, and its content is in the form ParseField
 * expects. Both return views into the caller's buffer, which must outlive them; only the field
 * name is copied, because its case changes.
 */
#include "protocol/http/internal/syntax.h"

#include <array>

#include "base/format.h"

namespace http::internal {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Field values may hold any byte but the controls other than HTAB.
constexpr std::array<bool, 256> kValueChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = true;
  t[0x7f] = false;
  t['\t'] = true;
  return t;
}();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

base::Error StripLineEnd(std::string_view line, std::string_view& content) {
  // The size test comes first, since size() - 2 would wrap around on a shorter line.
  if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n') {
    return base::Errorf("malformed line ending in %q", {line});
  }
  content = line.substr(0, line.size() - 2);
  return {};
}

base::Error ParseField(std::string_view content, std::string& name, std::string_view& value) {
  if (!content.empty() && isBlank(content.front())) {
    return base::Errorf("obsolete line folding in header block: %q", {content});
  }
  // Only the first colon splits, so "Host: a:80" gives the value "a:80".
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("malformed MIME header line: %q", {content});
  }
  const std::string_view rawName = content.substr(0, colon);
  name.resize(rawName.size());
  bool upper = true;
  for (std::size_t i = 0; i < rawName.size(); ++i) {
    const char c = rawName[i];
    // A blank before the colon fails here too. The cast keeps bytes above 0x7f from becoming
    // negative indexes.
    if (!kTokenChars[static_cast<unsigned char>(c)]) {
      return base::Errorf("invalid header field name %q", {rawName});
    }
    if (upper && c >= 'a' && c <= 'z') {
      name[i] = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      name[i] = static_cast<char>(c - 'A' + 'a');
    } else {
      name[i] = c;
    }
    // Only a hyphen restarts upper case, so "x-1AB" becomes "X-1ab".
    upper = c == '-';
  }
  // ":x" reaches this point because the loop had nothing to reject.
  if (name.empty()) return base::Errorf("invalid header field name %q", {rawName});

  std::string_view v = content.substr(colon + 1);
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  for (const char c : v) {
    if (!kValueChars[static_cast<unsigned char>(c)]) {
      return base::Errorf("invalid header field value for %q", {name});
    }
  }
  // Set last, so a failed call leaves value untouched, though name may already be overwritten.
  value = v;
  return {};
}

}  // namespace http::internal
