#include "vesh/runtime/logger/internal/locks.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logger::internal {
namespace {

// Threads add to a plain counter under the lock: a lock that lets two in at
// once loses increments (and ThreadSanitizer reports the race in its build).
template <typename Lock>
void countUnderLock() {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Lock lock;
  long counter = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard<Lock> hold(lock);
          const long seen = counter;
          // Hold the lock a little longer now and then, so that waiters
          // really queue up (and WriterLock's sleepers get woken).
          if (i % 512 == 0) std::this_thread::yield();
          counter = seen + 1;
        }
      });
    }
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(Locks, SpinLockExcludes) { countUnderLock<SpinLock>(); }
TEST(Locks, WriterLockExcludes) { countUnderLock<WriterLock>(); }

}  // namespace
}  // namespace logger::internal
