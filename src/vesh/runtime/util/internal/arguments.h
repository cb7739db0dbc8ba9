#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util::internal {

// The arguments in the kernel's record of a command line, where each one is
// followed by a NUL byte ("a\0\0b\0" holds "a", "" and "b"). A last argument
// without its NUL still counts.
std::vector<std::string> splitArguments(std::string_view raw);

// Argument 0 of `args`. A process started with no argument 0, or an empty one,
// gets what `exePath` returns, the path of its executable file, so that its
// name is never empty; it is asked only then, as it costs a system call.
std::string argZero(const std::vector<std::string>& args, std::string (*exePath)());

}  // namespace util::internal
