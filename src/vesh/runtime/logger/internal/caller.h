#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logger::internal {

struct CallerLocation {
  std::string file;  // empty when unknown
  std::uint32_t line = 0;
};

// The source location `offset` frames outward from the frame of the call
// site `file`:`line` on the current call stack (inward for a negative offset),
// as the debug information describes it; inlined calls count as frames of
// their own. Unknown (empty file) when the executable carries no debug
// information, when the site's frame cannot be found, or when the stack ends
// first. Never fails.
CallerLocation callerFrom(std::string_view file, std::uint32_t line, std::int64_t offset);

}  // namespace logger::internal
