#pragma once

#include <string>
#include <string_view>

namespace serve::internal {

// Stands for a what() that is null or not UTF-8.
inline constexpr std::string_view kUnreadableWhat = "(what() unreadable)";

// The exception being handled, for log lines and error texts: its type's
// name and, for a std::exception, its what() (kUnreadableWhat when that is
// null or not UTF-8):
//   "std::invalid_argument: stoul", "int", "kv::Full: store is full".
// Call only inside a catch block.
std::string currentExceptionText();

}  // namespace serve::internal
