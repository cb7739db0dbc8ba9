#pragma once

#include <string>
#include <string_view>

namespace app::internal {

// The last element of a slash-separated path, ignoring trailing slashes:
// "/usr/bin/tool" gives "tool", "/" gives "/", and "" gives ".".
std::string BaseName(std::string_view path);

// The length of the UTF-8 sequence that begins `s`, or 0 when `s` does not
// begin with a valid one (overlong forms and surrogates are not valid).
std::size_t ValidUtf8Length(std::string_view s);

}  // namespace app::internal
