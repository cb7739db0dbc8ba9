#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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

// The process logger as Get last found it, under the process name it was
// found for. Never changed once published.
struct ProcessLogger {
  std::string name;
  Log* log = nullptr;
  // The process name's own string it was found through: the names handed
  // out are never freed, so the same address is the same name, and Get
  // spares the comparison of the texts.
  const std::string* source = nullptr;
};

// Any thread may create, update and look up loggers at any time (a program
// whose first entries come from several threads at once), so every use of
// `byName` holds `mu`. Get skips both while the process name is the one it
// last found a logger for.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<loggerImpl>, std::less<>> byName;
  std::deque<ProcessLogger> processLoggers;  // one per process name Get has seen
  std::atomic<const ProcessLogger*> processLogger{nullptr};
};

// Constructed on first use, so that a static initialiser elsewhere that asks
// for a logger finds the registry, and "Discard-Logger" in it, ready. Never
// destroyed: loggers handed out stay valid even for code that logs while the
// process is exiting.
Registry& registry() {
  static Registry* const r = [] {
    auto* made = new Registry;
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = DISCARD;
    const std::string name = discard.name();
    made->byName.emplace(name, makeLogger(std::move(discard)));
    return made;
  }();
  return *r;
}

// Registers "Discard-Logger" at start-up even when nothing asks for a logger.
[[maybe_unused]] const bool registryReady = (registry(), true);

// Create, with the registry's lock held by the caller.
base::Result<Log*> createLocked(Registry& r, Config config) {
  const std::string name = config.name();
  if (const auto it = r.byName.find(name); it != r.byName.end()) {
    return {it->second.get(), base::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s",
                                           {name, config.fileName()})};
  }
  auto logger = makeLogger(std::move(config));
  Log* const result = logger.get();
  r.byName.emplace(name, std::move(logger));
  return {result, {}};
}

}  // namespace

base::Result<Log*> Create(Config config) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return createLocked(r, std::move(config));
}

base::Result<Log*> Update(Config config) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  const auto it = r.byName.find(config.name());
  if (it == r.byName.end()) return createLocked(r, std::move(config));
  // The new configuration replaces the old one whole; the host name stays.
  it->second->reconfigure(std::move(config));
  return {it->second.get(), {}};
}

Log& GetViaName(std::string_view name) {
  const std::string& processName = util::ProcessName();
  if (name.empty()) name = processName;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Log* log = nullptr;
  if (const auto it = r.byName.find(name); it != r.byName.end()) {
    log = it->second.get();
  } else if (name == processName) {
    log = createLocked(r, Config{}).value;
  } else {
    throw std::runtime_error(base::Sprintf("logger with Name: %s does not exist", {name}));
  }
  if (name == processName) {
    const ProcessLogger* last = r.processLogger.load(std::memory_order_relaxed);
    if (last == nullptr || last->name != processName) {
      r.processLoggers.push_back({processName, log, &processName});
      r.processLogger.store(&r.processLoggers.back(), std::memory_order_release);
    }
  }
  return *log;
}

Log& Get() {
  const std::string& processName = util::ProcessName();
  // Registered loggers are never removed or replaced, so the logger found
  // for this name stays the answer.
  const ProcessLogger* last = registry().processLogger.load(std::memory_order_acquire);
  if (last != nullptr && (last->source == &processName || last->name == processName)) {
    return *last->log;
  }
  return GetViaName(processName);
}

}  // namespace logger
