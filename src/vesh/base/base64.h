#pragma once

#include <string>
#include <string_view>

namespace base {

// `data` in base64 (RFC 4648, standard alphabet, "=" padded, no line breaks).
std::string Base64Encode(std::string_view data);

// Appends the base64 form of `data` to `out`.
void Base64Append(std::string& out, std::string_view data);

}  // namespace base
