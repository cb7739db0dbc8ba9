#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesh/app/timefmt.h"
#include "vesh/base/error.h"

namespace app {

// Texts the build stamps into the executable (see CMakeLists.txt beside this
// file): the version-information record as JSON, the compile time as an
// RFC 1123 date with a numeric zone, and the source revision (empty when the
// source was no git checkout).
extern const std::string_view VersionInfo;
extern const std::string_view CompiledOn;
extern const std::string_view BuildCommitSHA;

// A four-part version number; JSON keys "major", "minor", "patch", "build"
// (matched regardless of letter case when read).
struct SymanticVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::int64_t Build = 0;

  // "1.0.101.0"
  std::string String() const;
};

// The numeric part of the version-information record.
struct FixedFileInfo {
  SymanticVersion FileVersion;     // "FileVersion"
  SymanticVersion ProductVersion;  // "ProductVersion"
  std::string FileType;            // "FileType"
};

// The text part of the version-information record.
struct StringFileInfo {
  std::string Description;     // "FileDescription"
  std::string Copyright;       // "LegalCopyright"
  std::string Filename;        // "OriginalFilename"
  std::string ProductVersion;  // "ProductVersion"
  std::string ProductName;     // "ProductName"
};

// The build metadata record.
struct Metadata {
  app::FixedFileInfo FixedFileInfo;    // "FixedFileInfo"
  app::StringFileInfo StringFileInfo;  // "StringFileInfo"
  Instant RunningSince;                // "RunningSince"
  Instant CompiledOn;                  // "CompiledOn"
  std::string BuildSHA;                // "BuildSHA"
};

// The process-wide record and the error of its first reading.
struct MetadataRef {
  const Metadata& value;
  base::Error err;
};

// Returns the process-wide build metadata record, made on the first call and
// the same object on every later one; it lives until the process ends.
//
// The first call reads CompiledOn (when that is no RFC 1123 date, it writes
// the reader's message and a line end to standard output and takes the clock
// instead), takes the clock as the start time, installs the record, and then
// fills it from VersionInfo. Its error is the first fault of that JSON text
// (not well-formed, or a member whose value does not fit its field); the
// record keeps whatever was read. Later calls never report an error.
// Not thread-safe: the shell makes the first call on the main thread.
MetadataRef GetMetadata();

// StringFileInfo.ProductVersion of the build, as GetMetadata's record holds
// it, without making the record when there is none yet: no clock, no time
// zone. For answers on a hot path (a plugin's handshake) that need nothing
// else. Fails as GetMetadata would on a VersionInfo that cannot be read.
base::Result<std::string> BuildProductVersion();

}  // namespace app
