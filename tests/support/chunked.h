#pragma once

// The one chunked-body encoder of the tests.

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace testsupport {

// `data` in the chunked transfer coding: chunks of the sizes in `sizes`,
// taken in turn and again from the first until the data is used up (the last
// chunk may be shorter), each size line in lower-case hex followed by
// `extension`; then the last chunk "0", the `trailer` fields (each ending in
// CRLF) and the closing CRLF. For example ("hello", {3}) gives
// "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n".
inline std::string EncodeChunked(std::string_view data, std::span<const std::size_t> sizes,
                                 std::string_view extension = "", std::string_view trailer = "") {
  std::string out;
  for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
    const std::size_t size = sizes[k % sizes.size()];
    assert(size > 0);
    const std::string_view part = data.substr(at, size);
    char line[24];
    std::snprintf(line, sizeof line, "%zx", part.size());
    out.append(line).append(extension).append("\r\n").append(part).append("\r\n");
    at += part.size();
  }
  return out.append("0\r\n").append(trailer).append("\r\n");
}

}  // namespace testsupport
