#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "vesh/base/posix.h"

namespace serve::internal {

// Ends a handler's work from outside it: requests the stop token of the
// request being handled when its deadline passes, when SIGTERM or SIGINT
// comes (the stop pipe of StopSignals) and when standard output goes away;
// and ends the process with status 3 (ExitGraceExpired, plugin.h) after an
// ERROR entry when a stop is not over within the shutdown grace (a handler
// that ignores its token, a host that does not read the last answers).
//
// The loop hands every request Token(). Nothing else costs a request
// anything unless it has a deadline: Arm publishes it in an atomic and wakes
// the thread only when it sleeps towards a later time, so requests with
// similar budgets wake it about once per budget, not once each.
//
// A thread of its own, started by Start and joined by the destructor. Every
// member but the destructor, Track and Untrack belongs to the loop's one
// thread.
class Watcher {
 public:
  struct Options {
    int stopPipeFd = -1;                 // readable once a stop signal came; -1: none
    int outputFd = -1;                   // watched for its other end going away; -1: none
    std::chrono::milliseconds grace{0};  // after a stop signal; 0: no bound
  };
  explicit Watcher(const Options& options) : options_(options) {}
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread, once; later calls do nothing. When it cannot start,
  // tokens are never requested (deadlines are still checked before a
  // handler runs, and SleepFor honours them by itself).
  void Start();
  // Whether there is something to watch besides deadlines.
  bool WatchesStreams() const { return options_.stopPipeFd >= 0 || options_.outputFd >= 0; }

  // The token for the next request: the one of the last, unless that was
  // requested (see Renew).
  std::stop_token Token() const { return source_.get_token(); }
  // The deadline of the request about to be handled (at most one at a time).
  void Arm(std::chrono::steady_clock::time_point deadline);
  // Ends what Arm began; true when the deadline passed and the token was
  // requested for it before this call.
  bool Disarm();
  // Gives the next request a token of its own once the last one's was
  // requested.
  void Renew();

  // Requests handed to workers, several at a time, each with a source of
  // its own: requested at its deadline (when it has one), on a stop signal
  // and when output goes away (at once if that came already). Returns the
  // handle for Untrack. Any thread.
  std::uint64_t Track(std::stop_source source,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
  // Forgets a tracked request; true when its deadline passed and its source
  // was requested for it.
  bool Untrack(std::uint64_t id);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNone = Clock::duration::max().count();
  static constexpr Clock::rep kFired = Clock::duration::min().count();

  void run();
  void wake();
  // Requests the current token, as `armed` (a deadline) only if that is
  // still the armed one.
  void requestStop();
  bool requestStopFor(Clock::rep armed);
  [[noreturn]] void graceRanOut();

  const Options options_;
  // The running request's deadline (time since the clock's epoch), kNone, or
  // kFired once its token was requested.
  std::atomic<Clock::rep> armed_{kNone};
  // What the thread sleeps towards; an earlier deadline must wake it.
  std::atomic<Clock::rep> sleepsUntil_{kNone};
  std::atomic<bool> quit_{false};
  bool startTried_ = false;
  // The loop's thread replaces source_ (Renew) and the watcher requests it
  // only under this lock; the loop's thread reads it without.
  std::mutex sourceMu_;
  std::stop_source source_;
  // The tracked requests by handle, and their deadlines, under sourceMu_.
  struct Tracked {
    std::stop_source source;
    bool fired = false;
  };
  std::map<std::uint64_t, Tracked> tracked_;
  std::multimap<Clock::rep, std::uint64_t> deadlines_;
  std::uint64_t nextId_ = 0;
  // Set under sourceMu_ once a stop signal came or output went away.
  bool stopAll_ = false;
  base::UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
};

}  // namespace serve::internal
