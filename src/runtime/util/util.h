#pragma once

#include <string>
#include <string_view>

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
