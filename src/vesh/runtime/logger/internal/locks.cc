/*
 * Slow paths of both locks, entered from the inline lock and unlock only under contention.
 */
#include "vesh/runtime/logger/internal/locks.h"

#include <thread>

namespace logger::internal {

void SpinLock::waitUntilFree() const {
  while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
}

void WriterLock::lockContended(int seen) {
  if (seen != kHeldWithWaiters) seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
  while (seen != kFree) {
    // Returns at once if the state has already changed, so a release just before the sleep is not
    // missed.
    state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
    seen = state_.exchange(kHeldWithWaiters, std::memory_order_acquire);
  }
}

void WriterLock::wakeOne() { state_.notify_one(); }

}  // namespace logger::internal
