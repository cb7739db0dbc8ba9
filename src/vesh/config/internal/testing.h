#pragma once

namespace config {

// Forgets the cached configuration, as at process start. Tests only.
void resetConfigForTesting();

}  // namespace config
