#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesh/base/stream.h"
#include "vesh/runtime/logger/internal/line_format.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {

// The one implementation of Log. The registry (registry.cc) creates it,
// chooses its output with setOutput and replaces its configuration.
//
// Entries read the configuration and the host name without a lock: they are
// changed only during start-up, from the thread that writes the entries. The
// writer is an atomic handle, so an entry racing with SetWriter or setOutput
// writes whole to either the old or the new writer.
class loggerImpl final : public Log {
 public:
  using Clock = internal::WallTime (*)();

  // `clock` is replaceable so that tests can fix the time of the entries.
  loggerImpl(Config config, std::string hostName, Clock clock = internal::wallClockNow);
  loggerImpl(const loggerImpl&) = delete;
  loggerImpl& operator=(const loggerImpl&) = delete;

  // The defaults are repeated so that code holding a loggerImpl calls it as a Log.
  void Debug(std::string_view transactionID, std::string_view message, Args v = {},
             Site site = Site::current()) override;
  void DebugWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view message, Args v = {}, Site site = Site::current()) override;
  void Error(std::string_view transactionID, std::string_view errorCode, std::string_view message,
             Args v = {}, Site site = Site::current()) override;
  void ErrorWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view errorCode, std::string_view message, Args v = {},
                      Site site = Site::current()) override;
  void Fatal(std::string_view transactionID, std::string_view fatalCode, std::string_view message,
             Args v = {}, Site site = Site::current()) override;
  void FatalWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view fatalCode, std::string_view message, Args v = {},
                      Site site = Site::current()) override;
  std::shared_ptr<base::ClosableOutputStream> GetWriter() override;
  void Info(std::string_view transactionID, std::string_view message, Args v = {},
            Site site = Site::current()) override;
  void InfoWithLevel(std::string_view transactionID, std::int64_t calldepth,
                     std::string_view message, Args v = {}, Site site = Site::current()) override;
  logger::LogLevel LogLevel() override;
  void SetWriter(std::shared_ptr<base::OutputStream> writer) override;
  void Trace(std::string_view transactionID, std::string_view message, Args v = {},
             Site site = Site::current()) override;
  void TraceWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view message, Args v = {}, Site site = Site::current()) override;
  void Warn(std::string_view transactionID, std::string_view message, Args v = {},
            Site site = Site::current()) override;
  void WarnWithLevel(std::string_view transactionID, std::int64_t calldepth,
                     std::string_view message, Args v = {}, Site site = Site::current()) override;

  // Closes the current writer (ignoring the result) and installs the one the
  // configured destination names. Defined in registry.cc with the outputs.
  void setOutput();

  // The logger's own configuration copy; the accessors store defaults in it.
  Config& config() { return config_; }
  const std::string& hostName() const { return hostName_; }

 private:
  // Everything after the level test: formats the text and calls output.
  void entry(const logger::LogLevel& level, std::int64_t extraDepth, std::string_view transactionID,
             std::string_view code, bool hasCode, std::string_view message, Args v,
             const Site& site);
  // Builds the line (header, then `format` filled from `v`, then a line end
  // when missing) and hands it to the writer in one write.
  void output(std::int64_t depth, std::string_view transactionID, const logger::LogLevel& level,
              std::string_view format, Args v, const Site& site);
  void formatHeader(std::string& buf, internal::WallTime t, std::int64_t depth,
                    std::string_view transactionID, const logger::LogLevel& level,
                    const Site& site);
  bool enabled(const logger::LogLevel& level) const {
    return config_.logLevel().order() >= level.order();
  }

  std::atomic<std::shared_ptr<base::ClosableOutputStream>> writer_;
  Config config_;
  std::string hostName_;
  std::mutex mutex_;  // held only while the writer is replaced
  Clock clock_;
};

}  // namespace logger
