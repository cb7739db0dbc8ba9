#pragma once

#include <optional>
#include <string>

namespace util::internal {

// The machine's host name as the system reports it now, uncached; absent when
// the lookup fails.
std::optional<std::string> systemHostname();

}  // namespace util::internal
