/*
 * Turns the command line into a configuration path, a log path and the executable's directory,
 * held in one object for the whole process. Every factory object hands out that same instance, so
 * what SetupOsArgs stores is visible to later callers. Until SetupOsArgs has run, the getters
 * return empty strings.
 */
#include "vesh/clar/clar.h"

#include <memory>

#include "vesh/base/path.h"

namespace clar {
namespace {

// Absent until the first GetServiceInit; lives to the end of the process.
std::unique_ptr<ServiceInit>& serviceInitSingleton() {
  static std::unique_ptr<ServiceInit> instance;
  return instance;
}

std::unique_ptr<ServiceInit> newServiceInit() { return std::make_unique<serviceInit>(); }

}  // namespace

ServiceInit& ServiceInitFactoryImpl::GetServiceInit() const {
  auto& instance = serviceInitSingleton();
  if (!instance) instance = newServiceInit();
  return *instance;
}

void serviceInit::SetupOsArgs(std::string_view defaultConfig, std::string_view defaultLog,
                              const std::vector<std::string>& args, std::size_t configIdex,
                              std::size_t logIndex) {
  // Defaults and indices must be stored before the helpers run, since a helper overwrites a path
  // only when its argument is usable. With two arguments and indices 1 and 2, the log path keeps
  // its default because 2 < 2 fails.
  configFilePath = defaultConfig;
  logFilePath = defaultLog;
  configIndex = static_cast<std::int64_t>(configIdex);
  this->logIndex = static_cast<std::int64_t>(logIndex);
  setupConfigFile(args);
  setupLogFile(args);
  setupExecutablePath(args);
}

void serviceInit::setupConfigFile(const std::vector<std::string>& args) {
  const auto i = static_cast<std::size_t>(configIndex);
  if (i < args.size() && !args[i].empty()) configFilePath = args[i];
}

void serviceInit::setupLogFile(const std::vector<std::string>& args) {
  const auto i = static_cast<std::size_t>(logIndex);
  if (i < args.size() && !args[i].empty()) logFilePath = args[i];
}

void serviceInit::setupExecutablePath(const std::vector<std::string>& args) {
  if (!args.empty() && !args[0].empty()) executablePath = base::Dir(args[0]);
}

}  // namespace clar
