#include "vesh/serve/internal/watcher.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/plugin.h"

namespace serve::internal {
namespace {

constexpr std::string_view kGraceErrorCode = "Shutdown-Grace";

// The signals go to the loop's thread, whose blocked calls they are meant
// to interrupt, never to the watcher (which learns of them from the pipe).
class BlockStopSignals {
 public:
  BlockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
  }
  ~BlockStopSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockStopSignals(const BlockStopSignals&) = delete;
  BlockStopSignals& operator=(const BlockStopSignals&) = delete;

 private:
  sigset_t saved_;
};

timespec untilNow(std::chrono::steady_clock::duration left) {
  if (left.count() < 0) left = {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  return {static_cast<std::time_t>(secs.count()),
          static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
}

}  // namespace

Watcher::~Watcher() {
  if (!thread_.joinable()) return;
  quit_.store(true);
  wake();
  thread_.join();
}

void Watcher::Start() {
  if (std::exchange(startTried_, true)) return;
  auto [pipe, err] = base::MakePipe(base::Blocking::kNonBlocking);
  if (err) return;
  wakeRead_ = std::move(pipe.read);
  wakeWrite_ = std::move(pipe.write);
  try {
    const BlockStopSignals inherited;  // by the new thread
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {  // no thread to be had: requests go unwatched
  }
}

void Watcher::Arm(Clock::time_point deadline) {
  const Clock::rep at = deadline.time_since_epoch().count();
  armed_.store(at);
  // Paired with run()'s store of sleepsUntil_ and load of armed_: one of
  // the two sides sees the other's store.
  if (at < sleepsUntil_.load()) wake();
}

bool Watcher::Disarm() {
  if (armed_.exchange(kNone) != kFired) return false;
  // The thread holds the lock from claiming the deadline until the token is
  // requested: once it is free, the request is done.
  const std::lock_guard lock(sourceMu_);
  return true;
}

void Watcher::Renew() {
  if (!source_.stop_requested()) return;
  const std::lock_guard lock(sourceMu_);
  source_ = std::stop_source();
}

std::uint64_t Watcher::Track(std::stop_source source,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool earlier = false;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(sourceMu_);
    id = nextId_++;
    if (stopAll_) source.request_stop();
    tracked_.emplace(id, Tracked{std::move(source)});
    if (deadline) {
      const Clock::rep at = deadline->time_since_epoch().count();
      deadlines_.emplace(at, id);
      // Read under the lock that run() stores it under: a deadline earlier
      // than the one it sleeps towards wakes it.
      earlier = at < sleepsUntil_.load();
    }
  }
  if (earlier && wakeWrite_) wake();
  return id;
}

bool Watcher::Untrack(std::uint64_t id) {
  const std::lock_guard lock(sourceMu_);
  const auto it = tracked_.find(id);
  if (it == tracked_.end()) return false;
  const bool fired = it->second.fired;
  if (!fired) {
    for (auto d = deadlines_.begin(); d != deadlines_.end(); ++d) {
      if (d->second == id) {
        deadlines_.erase(d);
        break;
      }
    }
  }
  tracked_.erase(it);
  return fired;
}

void Watcher::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);  // full: awake anyway
}

void Watcher::requestStop() {
  const std::lock_guard lock(sourceMu_);
  source_.request_stop();
  stopAll_ = true;
  for (auto& [id, t] : tracked_) t.source.request_stop();
}

bool Watcher::requestStopFor(Clock::rep armed) {
  const std::lock_guard lock(sourceMu_);
  if (!armed_.compare_exchange_strong(armed, kFired)) return false;  // done, or another one
  source_.request_stop();
  return true;
}

void Watcher::graceRanOut() {
  logger::Get().Error("serve", kGraceErrorCode,
                      "Shutdown grace of %d ms ran out (a handler that ignores its stop, or "
                      "output nobody reads): exiting with status %d",
                      {options_.grace.count(), ExitGraceExpired});
  std::_Exit(ExitGraceExpired);
}

void Watcher::run() {
  bool watchStop = options_.stopPipeFd >= 0;
  bool watchOutput = options_.outputFd >= 0;
  Clock::rep graceEnd = kNone;
  while (!quit_.load()) {
    const Clock::rep armed = armed_.load();
    Clock::rep until = std::min(armed == kFired ? kNone : armed, graceEnd);
    {
      const std::lock_guard lock(sourceMu_);
      if (!deadlines_.empty()) until = std::min(until, deadlines_.begin()->first);
      sleepsUntil_.store(until);
    }
    if (armed_.load() != armed) continue;  // an Arm may have missed the new sleepsUntil_
    pollfd fds[3] = {{wakeRead_.get(), POLLIN, 0},
                     {watchStop ? options_.stopPipeFd : -1, POLLIN, 0},
                     // No events asked for: only its error or hang-up wakes us.
                     {watchOutput ? options_.outputFd : -1, 0, 0}};
    timespec left{};
    if (until != kNone) left = untilNow(Clock::duration(until) - Clock::now().time_since_epoch());
    if (::ppoll(fds, 3, until == kNone ? nullptr : &left, nullptr) < 0 && errno != EINTR) {
      return;  // nothing left to wait with; requests go unwatched
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents != 0) {
      watchStop = false;
      requestStop();
      if (options_.grace.count() > 0) {
        graceEnd = (Clock::now() + options_.grace).time_since_epoch().count();
      }
    }
    if (fds[2].revents != 0) {
      watchOutput = false;
      requestStop();
    }
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep current = armed_.load();
    if (current != kNone && current != kFired && current <= now) requestStopFor(current);
    {
      const std::lock_guard lock(sourceMu_);
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Tracked& t = tracked_.at(deadlines_.begin()->second);
        t.fired = true;
        t.source.request_stop();
        deadlines_.erase(deadlines_.begin());
      }
    }
    if (now >= graceEnd) graceRanOut();
  }
}

}  // namespace serve::internal
