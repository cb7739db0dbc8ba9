#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The last element of argument 0 of this process: the executable's name as it
// was invoked. Cached after the first call. A process started without
// argument 0 yields the name of the executable file itself.
std::string ProcessName();

// The directory part of argument 0 ("." when it has none). Cached.
std::string InvocationPath();

// The machine's host name. Cached after the first successful lookup; when the
// lookup fails, `defaultValue` is returned and nothing is cached.
std::string Hostname(std::string_view defaultValue);

}  // namespace util

namespace util {

// The process's argument list as it was started, argument 0 first, read from
// the kernel's record of the command line, so code outside main() sees the
// real arguments. Read once and cached; empty when the process has none.
const std::vector<std::string>& Arguments();

}  // namespace util
