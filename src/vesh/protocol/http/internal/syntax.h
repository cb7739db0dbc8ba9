#pragma once

// The plugin's side of the HTTP/1.1 syntax in vesh/http1/http1.h: line ends
// and field lines, with the error texts the request reader documents.

#include <string>
#include <string_view>

#include "vesh/base/error.h"

namespace http::internal {

// The line without its "\r\n"; an error when the line does not end so (a
// bare LF is refused: a reader that accepted it might frame differently).
base::Error stripLineEnd(std::string_view line, std::string_view& content);

// Splits one header field line (without its line end) by
// http1::ParseFieldLine into its name in canonical form ("content-TYPE"
// becomes "Content-Type") and its value with surrounding blanks removed.
// Fails on folding, a missing colon, a name that is not a token, or a
// control character in the value.
base::Error parseField(std::string_view content, std::string& name, std::string_view& value);

}  // namespace http::internal
