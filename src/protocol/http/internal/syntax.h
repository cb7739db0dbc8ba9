#pragma once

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

// Whether `c` may appear in a token (method, header field name).
bool isTokenChar(unsigned char c);

// The line without its "\r\n"; an error when the line does not end so (a
// bare LF is refused: a reader that accepted it might frame differently).
base::Error stripLineEnd(std::string_view line, std::string_view& content);

// Splits one header field line (without its line end) into its name in
// canonical form ("content-TYPE" becomes "Content-Type") and its value with
// surrounding blanks removed. Fails on folding, a missing colon, a name that
// is not a token, or a control character in the value.
base::Error parseField(std::string_view content, std::string& name, std::string_view& value);

}  // namespace http::internal
