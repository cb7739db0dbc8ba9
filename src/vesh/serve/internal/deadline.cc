/*
 * Reads the request's time limit from its header, checking each value in turn and stopping at the
 * first that is malformed or disagrees with the front one.
 */
#include "vesh/serve/internal/deadline.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "vesh/base/format.h"

namespace serve::internal {
namespace {

constexpr std::int64_t kMaxTimeout = 2147483647;  // 2^31-1 ms: almost 25 days

bool parseMillis(const std::string& value, std::int64_t& ms) {
  // from_chars alone would take a sign and stop at the first non-digit.
  if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != value.npos) {
    return false;
  }
  // The result needs no check: one to ten digits make at most 9999999999, which fits 64 bits but
  // can still exceed kMaxTimeout.
  std::from_chars(value.data(), value.data() + value.size(), ms);
  return ms <= kMaxTimeout;
}

}  // namespace

base::Result<std::optional<std::chrono::milliseconds>> RequestTimeout(
    const protocol::Headers& headers) {
  static const protocol::HeaderKey kHeader("Vesh-Timeout");
  const auto it = headers.find(kHeader);
  if (it == headers.end() || it->second.empty()) return {};
  std::int64_t first = 0;
  for (const std::string& value : it->second) {
    std::int64_t ms = 0;
    if (!parseMillis(value, ms))
      return {{}, base::Errorf("serve: invalid Vesh-Timeout %q", {value})};
    // Comparing addresses picks out the front element itself, not an equal text. Later values are
    // compared as numbers, so "100" and "0100" agree.
    if (&value == &it->second.front()) {
      first = ms;
    } else if (ms != first) {
      return {{},
              base::Errorf("serve: conflicting Vesh-Timeout values %q and %q",
                           {it->second.front(), value})};
    }
  }
  return {std::chrono::milliseconds(first), {}};
}

}  // namespace serve::internal
