#include "vesh/serve/lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "vesh/serve/internal/stop_signals.h"

namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// Far enough for any wait, near enough that now() plus it cannot overflow
// the clock's 64-bit count of nanoseconds (about 292 years).
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

StopReason WhyStopped(const protocol::Request& req) {
  if (req.Deadline && Clock::now() >= *req.Deadline) return StopReason::kDeadline;
  if (!req.Stop.stop_requested()) return StopReason::kNone;
  return internal::stopRequested() ? StopReason::kShutdown : StopReason::kCancelled;
}

base::Error StopError(StopReason reason) {
  switch (reason) {
    case StopReason::kDeadline:
      return base::Error("serve: the request's deadline passed", base::ErrorKind::kDeadline);
    case StopReason::kShutdown:
      return base::Error("serve: the plugin is shutting down", base::ErrorKind::kShutdown);
    case StopReason::kCancelled:
      return base::Error("serve: the request was cancelled", base::ErrorKind::kInterrupted);
    case StopReason::kNone: break;
  }
  return {};
}

base::Error SleepFor(const protocol::Request& req, std::chrono::nanoseconds duration) {
  Clock::time_point until = Clock::now() + std::clamp(duration, {}, kLongestWait);
  // The deadline cuts the wait by itself: the token may come a little later,
  // or never where no loop watches the request.
  if (req.Deadline && *req.Deadline < until) until = *req.Deadline;
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  // Nothing notifies but the token: the wait ends at `until` or on a stop.
  woken.wait_until(lock, req.Stop, until, [] { return false; });
  return StopError(WhyStopped(req));
}

std::optional<std::chrono::nanoseconds> TimeLeft(const protocol::Request& req) {
  if (!req.Deadline) return std::nullopt;
  return std::max(std::chrono::nanoseconds(*req.Deadline - Clock::now()),
                  std::chrono::nanoseconds(0));
}

}  // namespace serve
