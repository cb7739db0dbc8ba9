#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesh/base/stream.h"
#include "vesh/runtime/logger/internal/line_format.h"
#include "vesh/runtime/logger/internal/locks.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {

// The one implementation of Log. The registry (registry.cc) creates it,
// chooses its output with setOutput and replaces its configuration.
//
// What entries read (writer, service name, call depth, level) is one
// immutable State, which every change replaces whole; an entry copies the
// handle and then works without a lock. So an entry racing with Update,
// SetWriter or setOutput sees either the old state or the new one, and
// writes whole to its writer. The configuration itself is only touched
// under `mutex_`.
class loggerImpl final : public Log {
 public:
  using Clock = internal::WallTime (*)();
  // Whether entries may take the fast path; tests compare the two paths.
  enum class Paths { kFastWherePossible, kCarefulOnly };

  // `clock` is replaceable so that tests can fix the time of the entries.
  loggerImpl(Config config, std::string hostName, Clock clock = internal::wallClockNow,
             Paths paths = Paths::kFastWherePossible);
  loggerImpl(const loggerImpl&) = delete;
  loggerImpl& operator=(const loggerImpl&) = delete;

  std::shared_ptr<base::ClosableOutputStream> GetWriter() override;
  logger::LogLevel LogLevel() override;
  void SetWriter(std::shared_ptr<base::OutputStream> writer) override;

  // Closes the current writer (ignoring the result) and installs the one the
  // configured destination names. Defined in outputs.cc with the outputs, as
  // is reconfigure.
  void setOutput();
  // Replaces the configuration as a whole, then does what setOutput does,
  // all in one step for entries and other threads.
  void reconfigure(Config config);

  // A copy of the logger's own configuration, with the defaults the
  // accessors have stored in it so far.
  Config config() const;
  const std::string& hostName() const { return hostName_; }

 protected:
  void write(const Entry& entry) override;

 private:
  // What an entry reads, never changed once published.
  struct State {
    std::shared_ptr<base::ClosableOutputStream> writer;  // null: entries go nowhere
    std::string serviceName;
    // False until the service name is known: the first entry derives it.
    bool serviceNameDerived = false;
    std::int64_t calldepth = MIN_CALL_DEPTH;
    logger::LogLevel level;
    // " <host> <service> ": the part of the header between the time and the
    // transaction id, the same for every entry of this state.
    std::string hostAndService;
  };
  using StatePtr = std::shared_ptr<const State>;

  // Publishes a state made from config_ and `writer`; returns the writer it
  // replaced. Call with mutex_ held.
  std::shared_ptr<base::ClosableOutputStream> publish(
      std::shared_ptr<base::ClosableOutputStream> writer);
  // The writer the configured destination names (outputs.cc). Call with
  // mutex_ held: it stores defaults into config_.
  std::shared_ptr<base::ClosableOutputStream> configuredOutput();
  // The state with the service name derived and stored in the configuration:
  // taken at the first entry rather than at creation, so that a logger made
  // before main() (the registry's "Discard-Logger") reads no process
  // identity before main() can hand its arguments over.
  StatePtr withServiceName();

  // An Error or Fatal entry: its code and message joined into the format.
  [[gnu::noinline]] void outputWithCode(const State& state, std::int64_t depth, const Entry& e);
  // Builds the line (header, then `format` filled from `v`, then a line end
  // when missing) and hands it to the writer in one write: by writeFast where
  // it can, otherwise by writeCarefully. Both build the same bytes.
  void output(const State& state, std::int64_t depth, std::string_view transactionID,
              const logger::LogLevel& level, std::string_view format, Args v, const Site& site);
  // The common entry: the call site's own location, a format of plain
  // conversions only, a line without inner line breaks that fits the
  // thread's fixed area. Returns false, having written nothing, for any other.
  bool writeFast(const State& state, internal::WallTime t, std::string_view transactionID,
                 const logger::LogLevel& level, std::string_view format, Args v, const Site& site);
  void writeCarefully(const State& state, internal::WallTime t, std::int64_t depth,
                      std::string_view transactionID, const logger::LogLevel& level,
                      std::string_view format, Args v, const Site& site);
  void formatHeader(std::string& buf, const State& state, internal::WallTime t, std::int64_t depth,
                    std::string_view transactionID, const logger::LogLevel& level,
                    const Site& site);

  // The published state. Entries copy it under stateLock_, held for that
  // copy alone. (std::atomic<std::shared_ptr> would do the same with a spin
  // bit, but libstdc++ 12 releases that bit after a load with relaxed order,
  // a race with the next replacement that ThreadSanitizer rightly reports.)
  StatePtr loadState() const;
  StatePtr exchangeState(StatePtr next);
  StatePtr state_;
  mutable internal::SpinLock stateLock_;
  mutable std::mutex mutex_;  // guards config_ and every replacement of state_
  Config config_;
  // The service name of config_ has been derived (and may be empty).
  bool serviceNameDerived_ = false;
  const std::string hostName_;
  const Clock clock_;
  const bool fastPath_;
};

}  // namespace logger
