#pragma once

#include <string>
#include <string_view>

namespace util::internal {

// Argument 0 from the raw bytes of /proc/self/cmdline (NUL-separated). A
// process started with no argument 0, or an empty one, gets `exePath`, the
// path of its executable file, so that its name is never empty.
std::string argZero(std::string_view cmdline, std::string_view exePath);

}  // namespace util::internal
