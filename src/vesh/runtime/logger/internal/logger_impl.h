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
// Entries read the configuration and the host name without a lock and write
// nothing into them (defaults an entry needs are stored when the
// configuration arrives); they are replaced only during start-up, from the
// thread that writes the entries. The writer is an atomic handle, so an entry
// racing with SetWriter or setOutput writes whole to either the old or the
// new writer.
class loggerImpl final : public Log {
 public:
  using Clock = internal::WallTime (*)();

  // `clock` is replaceable so that tests can fix the time of the entries.
  loggerImpl(Config config, std::string hostName, Clock clock = internal::wallClockNow);
  loggerImpl(const loggerImpl&) = delete;
  loggerImpl& operator=(const loggerImpl&) = delete;

  std::shared_ptr<base::ClosableOutputStream> GetWriter() override;
  logger::LogLevel LogLevel() override;
  void SetWriter(std::shared_ptr<base::OutputStream> writer) override;

  // Closes the current writer (ignoring the result) and installs the one the
  // configured destination names. Defined in outputs.cc with the outputs.
  void setOutput();

  // The logger's own configuration copy; the accessors store defaults in it.
  const Config& config() const { return config_; }
  // Replaces the configuration as a whole (the output stays until setOutput).
  void replaceConfig(Config config);
  const std::string& hostName() const { return hostName_; }

 protected:
  void write(const Entry& entry) override;

 private:
  // Builds the line (header, then `format` filled from `v`, then a line end
  // when missing) and hands it to the writer in one write.
  void output(std::int64_t depth, std::string_view transactionID, const logger::LogLevel& level,
              std::string_view format, Args v, const Site& site);
  void formatHeader(std::string& buf, internal::WallTime t, std::int64_t depth,
                    std::string_view transactionID, const logger::LogLevel& level,
                    const Site& site);

  std::atomic<std::shared_ptr<base::ClosableOutputStream>> writer_;
  Config config_;
  std::string hostName_;
  std::mutex mutex_;  // held only while the writer is replaced
  Clock clock_;
};

}  // namespace logger
