// Where a logger's entries go: the four outputs its destination can name, and
// the stream a caller gives it.
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "vesh/base/fd_stream.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/logger/rotating_file.h"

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

}  // namespace logger
