#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/format.h"
#include "vesh/base/stream.h"

// Threads: everything in this header may be called from any thread at any
// time. An entry takes one snapshot of its logger's writer, level, service
// name and call depth (a lock held for that copy alone); Update, SetWriter
// and the registry replace the snapshot whole, so an entry racing with them
// is written by the old settings or by the new ones, never a mix (only its
// level test may already see the new level). Each entry reaches its writer
// in one Write, and every writer the logger installs serialises Writes (the
// console streams share one lock, a rotating file has its own, a stream
// given to SetWriter gets one per stream), so lines of different threads
// never interleave. The registry is locked: loggers may be created, updated
// and looked up concurrently, also for the first time, and a Log it hands
// out stays valid for the life of the process. Get() takes no lock once it
// has found the process logger. A Config is a plain value: one record must
// not be used from two threads at once (the logger's own copy is guarded).
namespace logger {

// A log level. Only the seven constants below exist; the zero value is
// "unset" and reads as INFO wherever a logger's level is used.
class LogLevel {
 public:
  constexpr LogLevel() = default;
  constexpr LogLevel(std::int64_t order, std::string_view name, std::string_view value)
      : order_(order), name_(name), value_(value) {}

  // Rank: a higher order is more verbose.
  constexpr std::int64_t order() const { return order_; }
  // Upper-case name padded to six characters ("INFO  "); empty when unset.
  constexpr std::string_view name() const { return name_; }
  // JSON form: the name in double quotes ("\"INFO\"").
  constexpr std::string_view value() const { return value_; }

  // The JSON text of the level: its value, unchanged. Never fails.
  std::string MarshalJSON() const { return std::string(value_); }
  // Reads the raw JSON text of a value (a string with its quotes). Trims
  // white space, compares in upper case with the seven values; anything else
  // becomes INFO. Always succeeds.
  base::Error UnmarshalJSON(std::string_view data);

  friend constexpr bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order_ == b.order_ && a.name_ == b.name_ && a.value_ == b.value_;
  }

 private:
  std::int64_t order_ = 0;
  std::string_view name_;
  std::string_view value_;
};

inline constexpr LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

// Where a logger's entries go. Only the four constants below exist; any other
// value reads as FILE.
class Destination {
 public:
  constexpr Destination() = default;
  constexpr Destination(std::int64_t order, std::string_view value)
      : order_(order), value_(value) {}

  constexpr std::int64_t order() const { return order_; }
  constexpr std::string_view value() const { return value_; }

  std::string MarshalJSON() const { return std::string(value_); }
  // As LogLevel::UnmarshalJSON, with FILE for anything unknown.
  base::Error UnmarshalJSON(std::string_view data);

  friend constexpr bool operator==(const Destination& a, const Destination& b) {
    return a.order_ == b.order_ && a.value_ == b.value_;
  }

 private:
  std::int64_t order_ = 0;
  std::string_view value_;
};

inline constexpr Destination FILE{1, "\"FILE\""};
inline constexpr Destination STDOUT{2, "\"STDOUT\""};
inline constexpr Destination STDERR{3, "\"STDERR\""};
inline constexpr Destination DISCARD{4, "\"DISCARD\""};

// The call depth used when a configuration gives none: the code that called
// the entry operation.
inline constexpr std::int64_t MIN_CALL_DEPTH = 4;

// The configuration of one logger. Empty texts and numbers below 1 are
// replaced by defaults when first read through the accessors; most defaults
// are then stored into the record (see each accessor).
struct Config {
  std::string Name;                 // "name"
  std::string FileName;             // "filename"
  std::int64_t MaxSize = 0;         // "maxsize", mebibytes
  std::int64_t MaxAge = 0;          // "maxage", days
  std::int64_t MaxBackups = 0;      // "maxbackups"
  std::string ServiceName;          // "servicename"
  std::string Filler;               // "filler"
  logger::LogLevel LogLevel;        // "logLevel"
  logger::Destination Destination;  // "destination"
  std::int64_t CallDepth = 0;       // "CallDepth"

  std::string name();                 // empty: util::ProcessName(), stored
  std::string fileName();             // empty: derived (see fileName in config.cc), stored
  std::string serviceName();          // empty: util::ProcessName(), stored
  std::string filler();               // empty: "-", stored
  logger::LogLevel logLevel() const;  // unset: INFO, not stored
  std::int64_t calldepth() const;     // below 1: MIN_CALL_DEPTH, not stored
  logger::Destination destination();  // order outside 1..4: FILE, stored
  std::int64_t maxSize();             // below 1: 20, stored
  std::int64_t maxBackups();          // below 1: 5, stored
  std::int64_t maxAge();              // below 1: 30, stored
};

// The arguments of an entry's printf-style message.
using Args = std::initializer_list<base::Arg>;
// The place an entry operation was called from; the default argument captures
// it at the call site. Same shape as std::source_location, which clang 14 on
// libstdc++ 12 (the fuzz build) cannot provide; the builtins work on both.
class Site {
 public:
  static constexpr Site current(const char* file = __builtin_FILE(),
                                std::uint_least32_t line = __builtin_LINE()) noexcept {
    Site s;
    s.file_ = file;
    // Measured here, where the compiler sees the literal and counts it while
    // compiling, rather than by every entry.
    s.fileSize_ = file != nullptr ? std::char_traits<char>::length(file) : 0;
    s.line_ = line;
    return s;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  // file_name() with its length; empty for a null file name.
  constexpr std::string_view file_name_view() const noexcept {
    return file_ != nullptr ? std::string_view(file_, fileSize_) : std::string_view();
  }

 private:
  const char* file_ = "";
  std::size_t fileSize_ = 0;
  std::uint_least32_t line_ = 0;
};

// A named logger. Every entry operation takes the transaction identifier
// first; Error and Fatal take a code before the message. An entry is written
// as one line in one write to the logger's writer; write failures are ignored.
// The WithLevel forms add `calldepth` frames to the logger's call depth, so a
// wrapper can have its own caller's location printed. The default depth
// prints the call site captured by `site`; each further unit reports one
// caller further out (inlined calls count as callers), read from the
// executable's debug information. A depth below the default reports frames
// inside the logger itself. Where no location is known the line shows
// "????:0:".
//
// The entry operations are not virtual: they capture the call site where
// they are called, drop an entry below the threshold at once, and hand the
// rest to the one protected virtual, write, so that an implementation neither
// repeats them nor sees default arguments.
class Log {
 public:
  virtual ~Log() = default;

  void Debug(std::string_view transactionID, std::string_view message, Args v = {},
             Site site = Site::current()) {
    if (enabled(DEBUG)) write({DEBUG, 0, transactionID, std::nullopt, message, v, site});
  }
  void DebugWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view message, Args v = {}, Site site = Site::current()) {
    if (enabled(DEBUG)) write({DEBUG, calldepth, transactionID, std::nullopt, message, v, site});
  }
  void Error(std::string_view transactionID, std::string_view errorCode, std::string_view message,
             Args v = {}, Site site = Site::current()) {
    if (enabled(ERROR)) write({ERROR, 0, transactionID, errorCode, message, v, site});
  }
  void ErrorWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view errorCode, std::string_view message, Args v = {},
                      Site site = Site::current()) {
    if (enabled(ERROR)) write({ERROR, calldepth, transactionID, errorCode, message, v, site});
  }
  // Writes the entry and returns; it does not end the process.
  void Fatal(std::string_view transactionID, std::string_view fatalCode, std::string_view message,
             Args v = {}, Site site = Site::current()) {
    if (enabled(FATAL)) write({FATAL, 0, transactionID, fatalCode, message, v, site});
  }
  void FatalWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view fatalCode, std::string_view message, Args v = {},
                      Site site = Site::current()) {
    if (enabled(FATAL)) write({FATAL, calldepth, transactionID, fatalCode, message, v, site});
  }
  // The installed writer. For a FILE logger, closing it closes the log file
  // (the next entry opens it again); other writers ignore a close.
  virtual std::shared_ptr<base::ClosableOutputStream> GetWriter() = 0;
  void Info(std::string_view transactionID, std::string_view message, Args v = {},
            Site site = Site::current()) {
    if (enabled(INFO)) write({INFO, 0, transactionID, std::nullopt, message, v, site});
  }
  void InfoWithLevel(std::string_view transactionID, std::int64_t calldepth,
                     std::string_view message, Args v = {}, Site site = Site::current()) {
    if (enabled(INFO)) write({INFO, calldepth, transactionID, std::nullopt, message, v, site});
  }
  // The effective level: the configured one, or INFO when unset.
  virtual logger::LogLevel LogLevel() = 0;
  // Closes the current writer and writes to `writer` from now on, without
  // ever closing it. A null writer discards the entries.
  virtual void SetWriter(std::shared_ptr<base::OutputStream> writer) = 0;
  void Trace(std::string_view transactionID, std::string_view message, Args v = {},
             Site site = Site::current()) {
    if (enabled(TRACE)) write({TRACE, 0, transactionID, std::nullopt, message, v, site});
  }
  void TraceWithLevel(std::string_view transactionID, std::int64_t calldepth,
                      std::string_view message, Args v = {}, Site site = Site::current()) {
    if (enabled(TRACE)) write({TRACE, calldepth, transactionID, std::nullopt, message, v, site});
  }
  void Warn(std::string_view transactionID, std::string_view message, Args v = {},
            Site site = Site::current()) {
    if (enabled(WARN)) write({WARN, 0, transactionID, std::nullopt, message, v, site});
  }
  void WarnWithLevel(std::string_view transactionID, std::int64_t calldepth,
                     std::string_view message, Args v = {}, Site site = Site::current()) {
    if (enabled(WARN)) write({WARN, calldepth, transactionID, std::nullopt, message, v, site});
  }

 protected:
  // One entry as an operation received it.
  struct Entry {
    const logger::LogLevel& level;
    std::int64_t calldepth;  // added to the configured depth
    std::string_view transactionID;
    // Error and Fatal: the code, joined to the message as "<code> <message>"
    // to form the format, so that a "%" in it is a conversion too.
    std::optional<std::string_view> code;
    std::string_view message;
    Args v;
    Site site;
  };
  // Writes an entry that passed the threshold; never reports a failure. Runs
  // on the caller's thread, in the caller's call.
  virtual void write(const Entry& entry) = 0;

  // The order of the least verbose level that is still written; the
  // implementation keeps it equal to its configured level.
  void setThreshold(const logger::LogLevel& level) {
    threshold_.store(level.order(), std::memory_order_relaxed);
  }

 private:
  // Tested before anything of the entry is built, so that a dropped entry
  // costs one comparison and no call.
  bool enabled(const logger::LogLevel& level) const {
    return threshold_.load(std::memory_order_relaxed) >= level.order();
  }

  std::atomic<std::int64_t> threshold_ = INFO.order();
};

// Registry of named loggers (registry.cc). Loggers live until the process
// ends; the pointers handed out stay valid. Safe to call from any thread.

// Registers a logger for `config` under config.name(). For a name already
// registered returns that logger, unchanged, with the error
// "LoggerAlreadyInitialized for name :: <name> and File :: <fileName()>".
base::Result<Log*> Create(Config config);
// Gives the logger registered under config.name() the new configuration as a
// whole and reopens its output; registers it as Create does when the name is
// unknown. Never returns an error.
base::Result<Log*> Update(Config config);
// The logger registered under `name` (empty: the process name). For the
// process name, creates the default logger on first use. For any other
// unknown name throws std::runtime_error("logger with Name: <name> does not
// exist") - the one exception of this system, a programming error.
Log& GetViaName(std::string_view name);
// The process logger: GetViaName(util::ProcessName()). Once found, it is
// returned without a lock or a search until the process name changes.
Log& Get();

}  // namespace logger
