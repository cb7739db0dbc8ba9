#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vesh/base/fd_stream.h"
#include "vesh/base/format.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/logger/rotating_file.h"
#include "vesh/runtime/util/util.h"

namespace logger {
namespace {

// Wraps a stream the logger must never close: the console streams, the
// discarding sink and any stream given to SetWriter.
class nopCloser final : public base::ClosableOutputStream {
 public:
  explicit nopCloser(std::shared_ptr<base::OutputStream> writer) : Writer(std::move(writer)) {}
  [[gnu::hot]] base::Error Write(std::string_view bytes) override { return Writer->Write(bytes); }
  base::Error WriteV(std::span<const std::string_view> parts) override {
    return Writer->WriteV(parts);
  }
  base::Error Close() override { return {}; }

  std::shared_ptr<base::OutputStream> Writer;
};

class discardSink final : public base::OutputStream {
 public:
  base::Error Write(std::string_view) override { return {}; }
  base::Error WriteV(std::span<const std::string_view>) override { return {}; }
};

// The console streams are process-wide and unbuffered, so every entry
// reaches the descriptor in its own write.
std::shared_ptr<base::OutputStream> standardOutput() {
  static const auto out = std::make_shared<base::FdOutputStream>(1);
  return out;
}

std::shared_ptr<base::OutputStream> standardError() {
  static const auto err = std::make_shared<base::FdOutputStream>(2);
  return err;
}

std::shared_ptr<base::ClosableOutputStream> discarding() {
  return std::make_shared<nopCloser>(std::make_shared<discardSink>());
}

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

void loggerImpl::setOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Destination d = config_.destination();
  std::shared_ptr<base::ClosableOutputStream> next;
  if (d == STDOUT) {
    next = std::make_shared<nopCloser>(standardOutput());
  } else if (d == STDERR) {
    next = std::make_shared<nopCloser>(standardError());
  } else if (d == FILE) {
    RotatingFileOptions options;
    options.fileName = config_.fileName();
    options.maxSizeMB = config_.maxSize();
    options.maxBackups = config_.maxBackups();
    options.maxAgeDays = config_.maxAge();
    options.compress = true;
    next = std::make_shared<RotatingFile>(std::move(options));
  } else {
    next = discarding();
  }
  // Installed before the old writer is closed, so no entry finds a closed
  // writer and opens its file again.
  if (const auto old = writer_.exchange(std::move(next))) (void)old->Close();
}

void loggerImpl::SetWriter(std::shared_ptr<base::OutputStream> writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<base::ClosableOutputStream> next =
      writer ? std::make_shared<nopCloser>(std::move(writer)) : discarding();
  if (const auto old = writer_.exchange(std::move(next))) (void)old->Close();
}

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
  it->second->config() = std::move(config);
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
