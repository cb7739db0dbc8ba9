#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/runtime/logger/logger.h"

namespace config {

// The plugin's configuration, read from its JSON file over values bound from
// the environment. No value is validated: 0 and negative numbers reach the
// caller as they were written.
struct VeshPluginConfig {
  logger::LogLevel LogLevel;            // "logLevel"; unset reads as INFO
  std::int64_t MaxLogFileSizeInMB = 0;  // "maxLogFileSizeInMB"; VP_JV_MAX_FILE_SIZE
  long OldLogFileToKeep = 0;            // "oldLogFileToKeep"; VP_JV_OLD_FILES_TO_KEEP
};

// Reads the whole file at a path. Errors name the operation, the path and the
// system's reason: "open /x/y.json: No such file or directory".
using ReadFileFunc = std::function<base::Result<std::string>(const std::string&)>;

// The file read used by the loader. Replace it before the first load to feed
// contents without a file; it starts as the real whole-file read.
extern ReadFileFunc readFileFunc;

// The code of the ERROR entries that the loader writes.
inline constexpr std::string_view ConfigErrorCode = "Config-Error";

// The cached configuration: null until a LoadConfig succeeds, then the same
// record for the rest of the process.
std::shared_ptr<VeshPluginConfig> Config();

// Returns the cached configuration if there is one; the path is then not used
// and nothing is logged. Otherwise reads it with ReadConfigFromJSON and caches
// the result, so that after a failure the next call reads again. Not safe to
// call from two threads at once.
base::Result<std::shared_ptr<VeshPluginConfig>> LoadConfig(const std::string& configFilePath);

// Reads the configuration, uncached, into the process-wide record: first the
// environment ("VP_JV_MAX_FILE_SIZE", else "JV_MAX_FILE_SIZE";
// "VP_JV_OLD_FILES_TO_KEEP", else "JV_OLD_FILES_TO_KEEP"), then the JSON file
// at `configFilePath`, whose members override the environment.
//
// On success returns the record. A value in the environment that does not
// parse is logged as an ERROR entry and stops the binding, but not the load.
// Returns null with the error, unchanged, when the file cannot be read, is no
// well-formed JSON object, or holds a member of the wrong type; each such
// failure is also logged as one ERROR entry, and the process-wide record is
// dropped so that nothing half-read is ever served. A document that is the
// JSON literal null counts as an empty object.
//
// Progress goes to the process logger as DEBUG entries.
base::Result<std::shared_ptr<VeshPluginConfig>> ReadConfigFromJSON(
    const std::string& configFilePath);

}  // namespace config
