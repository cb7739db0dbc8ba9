/*
 * Supplies a logger's settings, replacing empty or out-of-range values with defaults. Except for
 * the log level and call depth, a getter stores its default back in the field, so even a first
 * read can modify the Config.
 */
#include <algorithm>
#include <string>

#include "vesh/base/path.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"

namespace logger {

std::string Config::name() {
  if (Name.empty()) Name = util::ProcessName();
  return Name;
}

// /opt/agent/plugin invoked as the process: /opt/agent/plugin.log for the
// process logger, /opt/agent/plugin-AuditTrail.log for "Audit Trail".
std::string Config::fileName() {
  // A preset path is returned untouched, before name() can fill in Name.
  if (!FileName.empty()) return FileName;
  const std::string loggerName = name();
  std::string stem = util::ProcessName();
  if (loggerName != stem) {
    std::string compact = loggerName;
    compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
    stem += "-" + compact;
  }
  // Stored, so a later change to Name no longer alters the path.
  FileName = base::Join({util::InvocationPath(), stem + ".log"});
  return FileName;
}

std::string Config::serviceName() {
  if (ServiceName.empty()) ServiceName = util::ProcessName();
  return ServiceName;
}

std::string Config::filler() {
  if (Filler.empty()) Filler.push_back('-');  // not = "-": GCC 12 warns falsely (-Wrestrict)
  return Filler;
}

// A level with an empty name counts as unset.
logger::LogLevel Config::logLevel() const { return LogLevel.name().empty() ? INFO : LogLevel; }

std::int64_t Config::calldepth() const { return CallDepth < 1 ? MIN_CALL_DEPTH : CallDepth; }

logger::Destination Config::destination() {
  // Both ends are valid; an order outside FILE to DISCARD becomes FILE.
  if (Destination.order() < FILE.order() || Destination.order() > DISCARD.order())
    Destination = FILE;
  return Destination;
}

std::int64_t Config::maxSize() {
  // Zero and negatives count as unset: -5 becomes 20, while 1 stays.
  if (MaxSize < 1) MaxSize = 20;
  return MaxSize;
}

std::int64_t Config::maxBackups() {
  if (MaxBackups < 1) MaxBackups = 5;
  return MaxBackups;
}

std::int64_t Config::maxAge() {
  if (MaxAge < 1) MaxAge = 30;
  return MaxAge;
}

}  // namespace logger
