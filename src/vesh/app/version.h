#pragma once

#include <string>

#include "vesh/app/timefmt.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace app {

// The version report. Storage column names, which no operation here uses,
// are given after the JSON keys.
struct Version {
  std::string Name;            // "name", column "component_name"
  std::string FileVersion;     // "file_version", column "component_version"
  std::string ProductVersion;  // "product_version", column "product_version"
  Instant LastModifiedOn;      // "lastModifiedOn", column "lastmodifiedon"; always zero
  std::string BuildSHA;        // "build_sha", column "build_sha"
  Instant CompiledOn;          // "compiled_on", column "compiled_on"
  Instant RunningSince;        // "running_since", column "running_since"
};

// The report of the process-wide build metadata (GetMetadata). When
// GetMetadata reports an error, returns an empty Version with that error.
base::Result<Version> CreateVersion();

// Writes the report to `out` as one compact JSON object without a line end,
// in a single Write call:
//   {"name":"vesh-plugin.exe","file_version":"1.0.101.0",...}
// Returns CreateVersion's error or the encoding error (an instant outside the
// years 0 to 9999) without writing anything, or else the error of the write,
// after which `out` may hold part of the report.
base::Error WriteVersion(base::OutputStream& out);

}  // namespace app
