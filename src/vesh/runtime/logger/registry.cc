#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"

namespace logger {
namespace {

// Steps shared by Create and the registry's start-up content: takes the
// resolved copy, fills in the host name and chooses the output.
std::unique_ptr<loggerImpl> makeLogger(Config config) {
  const std::string filler = config.filler();
  auto logger = std::make_unique<loggerImpl>(std::move(config), util::Hostname(filler));
  logger->setOutput();
  return logger;
}

using Registry = std::map<std::string, std::unique_ptr<loggerImpl>, std::less<>>;

// Constructed on first use, so that a static initialiser elsewhere that asks
// for a logger finds the registry, and "Discard-Logger" in it, ready. Never
// destroyed: loggers handed out stay valid even for code that logs while the
// process is exiting.
Registry& nameToLogger() {
  static Registry* const registry = [] {
    auto* r = new Registry;
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = DISCARD;
    const std::string name = discard.name();
    r->emplace(name, makeLogger(std::move(discard)));
    return r;
  }();
  return *registry;
}

// Registers "Discard-Logger" at start-up even when nothing asks for a logger.
[[maybe_unused]] const bool registryReady = (nameToLogger(), true);

}  // namespace

base::Result<Log*> Create(Config config) {
  const std::string name = config.name();
  Registry& registry = nameToLogger();
  if (const auto it = registry.find(name); it != registry.end()) {
    return {it->second.get(), base::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                           {name, config.fileName()})};
  }
  auto logger = makeLogger(std::move(config));
  Log* const result = logger.get();
  registry.emplace(name, std::move(logger));
  return {result, {}};
}

base::Result<Log*> Update(Config config) {
  const std::string name = config.name();
  Registry& registry = nameToLogger();
  const auto it = registry.find(name);
  if (it == registry.end()) return Create(std::move(config));
  // The new configuration replaces the old one whole; the host name stays.
  it->second->replaceConfig(std::move(config));
  it->second->setOutput();
  return {it->second.get(), {}};
}

Log& GetViaName(std::string_view name) {
  const std::string processName = util::ProcessName();
  if (name.empty()) name = processName;
  Registry& registry = nameToLogger();
  if (const auto it = registry.find(name); it != registry.end()) return *it->second;
  if (name == processName) return *Create(Config{}).value;
  throw std::runtime_error(base::Sprintf("logger with Name: %s does not exist", {name}));
}

Log& Get() { return GetViaName(util::ProcessName()); }

}  // namespace logger
