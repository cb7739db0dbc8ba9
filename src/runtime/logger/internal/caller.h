#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace logger::internal {

struct CallerLocation {
  std::string file;  // empty when unknown
  std::uint32_t line = 0;
};

// The source location `offset` frames outward from the frame that holds
// `site` on the current call stack (inward for a negative offset), as the
// debug information describes it; inlined calls count as frames of their own.
// Unknown (empty file) when the executable carries no debug information, when
// the site's frame cannot be found, or when the stack ends first. Never fails.
CallerLocation callerFrom(const std::source_location& site, std::int64_t offset);

}  // namespace logger::internal
