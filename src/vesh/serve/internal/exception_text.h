#pragma once

#include <string>

namespace serve::internal {

// The exception being handled, for log lines and error texts: its type's
// name and, for a std::exception, its what():
//   "std::invalid_argument: stoul", "int", "kv::Full: store is full".
// Call only inside a catch block.
std::string currentExceptionText();

}  // namespace serve::internal
