#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"

namespace serve {

// The access log: one INFO entry per request answered, when
// ServeOptions::AccessLog is on. Its line, with the transaction identifier
// in the logger's own field:
//   2024/05/02 10:11:12.000123 h NOTES r-7 serve/access_log.cc:22: INFO   GET / 200 in=0 out=5 us=9
// The message holds the method and the target as sent, the status sent, the
// bytes of the request body and of the response body (heads not counted),
// and the microseconds from reading the request to writing its answer.

// One request as its entry tells it.
struct AccessRecord {
  std::string_view Method;  // "GET"; a HEAD stays HEAD
  std::string_view Path;    // the request target, query included
  protocol::ResponseStatus Status = 0;
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::chrono::microseconds Elapsed{0};
  std::string_view TransactionID;
};

// The entry's message: "GET /notes?tag=a 200 in=0 out=532 us=184".
std::string FormatAccess(const AccessRecord& r);

// Writes the entry to `log` at INFO. Costs one comparison and builds nothing
// when the logger's level leaves INFO out.
void LogAccess(logger::Log& log, const AccessRecord& r);

}  // namespace serve
