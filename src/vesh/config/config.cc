/*
 * Loads the plugin's settings into one shared record, integers from environment variables first
 * and then the members of a JSON file on top. LoadConfig answers from the cache and turns to
 * ReadConfigFromJSON only while the cache is empty. That function puts the record in the cache
 * before filling it, so a failed file read or decode has to empty the cache again. The cache is a
 * plain shared_ptr with no lock around it.
 */
#include "vesh/config/config.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include "vesh/base/json_record.h"
#include "vesh/base/posix.h"
#include "vesh/config/internal/env_binder.h"
#include "vesh/config/internal/testing.h"
#include "vesh/constant/constant.h"

namespace config {
namespace {

// The JSON decoder and the binder fill 64-bit integers; the machine word is one.
static_assert(std::is_same_v<long, std::int64_t>);

constexpr std::string_view kEnvPrefix = "VP";
// No configuration file comes near this; it keeps a path such as /dev/zero
// from eating all memory.
constexpr std::size_t kMaxFileSize = 64 << 20;

// Returned by reference so that callers can fill or empty the one slot, which starts out null.
std::shared_ptr<VeshPluginConfig>& cachedConfig() {
  static std::shared_ptr<VeshPluginConfig> config;
  return config;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  return base::ReadFile(path, kMaxFileSize);
}

base::Error bindEnvironment(VeshPluginConfig& config) {
  const EnvBinding bindings[] = {
      {"MaxLogFileSizeInMB", "JV_MAX_FILE_SIZE", &config.MaxLogFileSizeInMB},
      {"OldLogFileToKeep", "JV_OLD_FILES_TO_KEEP", &config.OldLogFileToKeep},
  };
  return bindEnv(kEnvPrefix, bindings);
}

base::Error decodeJSON(std::string_view contents, VeshPluginConfig& config) {
  base::JsonRecord record("VeshPluginConfig");
  record
      .Raw("logLevel",
           [&config](std::string_view raw) { return config.LogLevel.UnmarshalJSON(raw); })
      .Int64("maxLogFileSizeInMB", &config.MaxLogFileSizeInMB)
      .Int64("oldLogFileToKeep", &config.OldLogFileToKeep);
  return base::DecodeJsonRecord(contents, record);
}

}  // namespace

ReadFileFunc readFileFunc = readWholeFile;

std::shared_ptr<VeshPluginConfig> Config() { return cachedConfig(); }

void resetConfigForTesting() { cachedConfig().reset(); }

base::Result<std::shared_ptr<VeshPluginConfig>> LoadConfig(const std::string& configFilePath) {
  std::shared_ptr<VeshPluginConfig>& cached = cachedConfig();
  if (cached) return {cached, {}};
  auto result = ReadConfigFromJSON(configFilePath);
  cached = result.value;
  return result;
}

base::Result<std::shared_ptr<VeshPluginConfig>> ReadConfigFromJSON(
    const std::string& configFilePath) {
  logger::Log& log = logger::Get();
  log.Debug(constant::TransactionID, "Looking for JSON config file (%s)", {configFilePath});

  std::shared_ptr<VeshPluginConfig>& cached = cachedConfig();
  // A record already in the cache is refilled in place, so pointers handed out earlier see the new
  // values.
  if (!cached) cached = std::make_shared<VeshPluginConfig>();
  const std::shared_ptr<VeshPluginConfig> config = cached;

  // Has to run before the JSON step, which writes the same fields: with VP_JV_MAX_FILE_SIZE=50 and
  // maxLogFileSizeInMB 20 in the file, the result is 20. Fields bound before a bad variable keep
  // their environment values.
  if (const base::Error err = bindEnvironment(*config)) {
    log.Error(constant::TransactionID, ConfigErrorCode, "Reading env variables failed: %s\n",
              {err});
  }
  // Shared by both failure exits. It logs the error before moving it into the result, and emptying
  // the cache is what makes the next LoadConfig read again.
  const auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<VeshPluginConfig>> {
    log.Error(constant::TransactionID, ConfigErrorCode,
              "Reading configuration from JSON (%s) failed: %s\n", {configFilePath, err});
    cached.reset();
    return {nullptr, std::move(err)};
  };
  auto [contents, readErr] = readFileFunc(configFilePath);
  if (readErr) return fail(std::move(readErr));
  if (base::Error err = decodeJSON(contents, *config)) return fail(std::move(err));

  log.Debug(constant::TransactionID, "Configuration has been read from JSON (%s) successfully\n",
            {configFilePath});
  return {config, {}};
}

}  // namespace config
