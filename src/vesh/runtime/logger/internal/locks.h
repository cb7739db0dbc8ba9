#pragma once

#include <atomic>

// The two locks on an entry's path. Each takes and releases an uncontended
// lock inline: std::mutex calls into the C library, whose code the TLB has
// lost after the previous entry's write(2), so that each lock and unlock
// would cost a page walk (bench/log_entry_benchmark.cc).
namespace logger::internal {

// For a section of a few instructions (copying a handle): a waiter spins,
// yielding its core between tries. Meets the Lockable requirements.
class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) waitUntilFree();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  [[gnu::cold, gnu::noinline]] void waitUntilFree() const;
  std::atomic<bool> held_ = false;
};

// For a section that may block (a write(2) into a full pipe): a waiter
// sleeps until the holder lets go. Meets the Lockable requirements.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() {
    int seen = kFree;
    if (!state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockContended(seen);
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) wakeOne();
  }

 private:
  // A holder that finds kHeldWithWaiters on release wakes one sleeper; the
  // sleeper then takes the lock as kHeldWithWaiters again, since it cannot
  // know whether others still sleep.
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kHeldWithWaiters = 2;

  [[gnu::cold, gnu::noinline]] void lockContended(int seen);
  [[gnu::cold, gnu::noinline]] void wakeOne();
  std::atomic<int> state_ = kFree;
};

}  // namespace logger::internal
