#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vesh/base/error.h"

namespace http::internal {

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 7230 tchar: the bytes a token (method, header field name) may hold.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Whether `c` may appear in a token. Inline: the response writer checks
// every byte of every header name with it.
inline bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// The line without its "\r\n"; an error when the line does not end so (a
// bare LF is refused: a reader that accepted it might frame differently).
base::Error stripLineEnd(std::string_view line, std::string_view& content);

// Splits one header field line (without its line end) into its name in
// canonical form ("content-TYPE" becomes "Content-Type") and its value with
// surrounding blanks removed. Fails on folding, a missing colon, a name that
// is not a token, or a control character in the value.
base::Error parseField(std::string_view content, std::string& name, std::string_view& value);

}  // namespace http::internal
