// Where a logger's entries go: the four outputs its destination can name, and
// the stream a caller gives it.
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "vesh/base/fd_stream.h"
#include "vesh/runtime/logger/internal/locks.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace logger {
namespace {

// Wraps a stream the logger must never close: the console streams, the
// discarding sink and any stream given to SetWriter. An entry reaches it in
// one Write, but one write(2) is whole only up to a point (4,096 bytes into a
// pipe), and a Write continues a short write with another call: entries from
// two threads would interleave. So a stream's Writes are serialised by a
// lock shared by every wrapper of that stream; the discarding sink needs none.
class nopCloser final : public base::ClosableOutputStream {
 public:
  nopCloser(std::shared_ptr<base::OutputStream> writer, std::shared_ptr<internal::WriterLock> lock)
      : Writer(std::move(writer)), lock_(std::move(lock)) {}
  [[gnu::hot]] base::Error Write(std::string_view bytes) override {
    if (!lock_) return Writer->Write(bytes);
    std::lock_guard<internal::WriterLock> hold(*lock_);
    return Writer->Write(bytes);
  }
  base::Error WriteV(std::span<const std::string_view> parts) override {
    if (!lock_) return Writer->WriteV(parts);
    std::lock_guard<internal::WriterLock> hold(*lock_);
    return Writer->WriteV(parts);
  }
  base::Error Close() override { return {}; }

  std::shared_ptr<base::OutputStream> Writer;

 private:
  std::shared_ptr<internal::WriterLock> lock_;
};

class discardSink final : public base::OutputStream {
 public:
  base::Error Write(std::string_view) override { return {}; }
  base::Error WriteV(std::span<const std::string_view>) override { return {}; }
};

// The console streams are process-wide and unbuffered, so every entry
// reaches the descriptor in its own write. They share one lock: standard
// output and standard error often lead to one pipe (2>&1).
std::shared_ptr<internal::WriterLock> consoleLock() {
  static const auto lock = std::make_shared<internal::WriterLock>();
  return lock;
}

std::shared_ptr<base::ClosableOutputStream> standardOutput() {
  static const auto out = std::make_shared<base::FdOutputStream>(1);
  return std::make_shared<nopCloser>(out, consoleLock());
}

std::shared_ptr<base::ClosableOutputStream> standardError() {
  static const auto err = std::make_shared<base::FdOutputStream>(2);
  return std::make_shared<nopCloser>(err, consoleLock());
}

std::shared_ptr<base::ClosableOutputStream> discarding() {
  return std::make_shared<nopCloser>(std::make_shared<discardSink>(), nullptr);
}

// The lock of a stream given to SetWriter, shared by all loggers given it
// while any of them holds it. Never destroyed: a logger may write while the
// process exits.
std::shared_ptr<internal::WriterLock> lockOf(const base::OutputStream* stream) {
  static std::mutex mu;
  static auto* const locks =
      new std::map<const base::OutputStream*, std::weak_ptr<internal::WriterLock>>;
  std::lock_guard<std::mutex> hold(mu);
  std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<internal::WriterLock>& slot = (*locks)[stream];
  std::shared_ptr<internal::WriterLock> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<internal::WriterLock>();
    slot = lock;
  }
  return lock;
}

}  // namespace

std::shared_ptr<base::ClosableOutputStream> loggerImpl::configuredOutput() {
  const Destination d = config_.destination();
  if (d == STDOUT) return standardOutput();
  if (d == STDERR) return standardError();
  if (d == FILE) {
    RotatingFileOptions options;
    options.fileName = config_.fileName();
    options.maxSizeMB = config_.maxSize();
    options.maxBackups = config_.maxBackups();
    options.maxAgeDays = config_.maxAge();
    options.compress = true;
    return std::make_shared<RotatingFile>(std::move(options));
  }
  return discarding();
}

void loggerImpl::setOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Installed before the old writer is closed, so no entry finds a closed
  // writer and opens its file again.
  if (const auto old = publish(configuredOutput())) (void)old->Close();
}

void loggerImpl::reconfigure(Config config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
  serviceNameDerived_ = false;
  if (const auto old = publish(configuredOutput())) (void)old->Close();
}

void loggerImpl::SetWriter(std::shared_ptr<base::OutputStream> writer) {
  std::shared_ptr<base::ClosableOutputStream> next = discarding();
  if (writer) {
    std::shared_ptr<internal::WriterLock> streamLock = lockOf(writer.get());
    next = std::make_shared<nopCloser>(std::move(writer), std::move(streamLock));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto old = publish(std::move(next))) (void)old->Close();
}

}  // namespace logger
