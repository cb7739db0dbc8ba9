#pragma once

#include <string>

#include "vesh/app/internal/metadata_internal.h"

namespace app::testing {

// The stamps of this build with a fixed compile time and no revision, as a
// release build from a source archive would have them.
inline internal::Stamps ThisBuildStamps() {
  return {std::string(VersionInfo), "Wed, 04 Nov 2020 14:03:57 +0000", ""};
}

}  // namespace app::testing
