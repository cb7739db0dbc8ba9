#include "vesh/host/pool.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"

namespace host {

// One process and who may use it. `busy`, `wanted`, `woken`, `order` and
// `reserved` are the pool's mutex's; `plugin` is used by the thread that
// set `busy` only.
struct PluginPool::Slot {
  std::unique_ptr<Plugin> plugin;
  // Written to end the wait of the thread that holds the process; the
  // Plugin's interrupt descriptor is `waits`, an epoll set holding it and
  // the host's own interrupt descriptor, readable when either is.
  base::UniqueFd wake;
  base::UniqueFd waits;
  bool busy = false;
  int wanted = 0;                 // threads waiting to hold it
  bool woken = false;             // `wake` holds a count not yet read
  std::deque<std::string> order;  // ids in the Plugin, oldest first
  std::size_t reserved = 0;       // requests chosen for it, not yet sent
};

namespace {

base::Error setUpWaits(base::UniqueFd& wake, base::UniqueFd& waits, int hostFd) {
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::ErrnoError("eventfd", errno);
  waits.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!waits) return base::ErrnoError("epoll_create1", errno);
  for (int fd : {wake.get(), hostFd}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(waits.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::ErrnoError("epoll_ctl", errno);
    }
  }
  return {};
}

}  // namespace

PluginPool::PluginPool(PoolOptions options) : options_(std::move(options)) {
  const int n = options_.Processes < 1 ? 1 : options_.Processes;
  for (int i = 0; i < n; ++i) {
    auto slot = std::make_unique<Slot>();
    if (base::Error err = setUpWaits(slot->wake, slot->waits, options_.Plugin.InterruptFd)) {
      if (!setupError_) setupError_ = err;
    }
    PluginOptions o = options_.Plugin;
    o.InterruptFd = slot->waits.get();
    o.OnRestart = [this, i](const RestartReport& report) {
      ++restarts_;
      if (options_.OnRestart) options_.OnRestart(i, report);
    };
    slot->plugin = std::make_unique<Plugin>(std::move(o));
    slots_.push_back(std::move(slot));
  }
}

PluginPool::~PluginPool() { Stop(); }

base::Error PluginPool::Start() {
  Stop();
  if (setupError_) return setupError_;
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // A thread may still be taking the result of a request the Stop ended.
    Slot& s = *slots_[i];
    acquire(s, lock);
    lock.unlock();
    base::Error err = s.plugin->Start();
    lock.lock();
    release(s);
    if (err) {
      lock.unlock();
      Stop();
      return base::Error(
          base::Sprintf("process %d of %d: %s", {i + 1, slots_.size(), err.message()}), err.kind());
    }
  }
  started_ = true;
  return {};
}

// The idle process, else the one with the fewest in flight, the search
// starting after the last choice.
std::size_t PluginPool::pick() {
  std::size_t best = next_ % slots_.size();
  std::size_t bestLoad = SIZE_MAX;
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    const std::size_t i = (next_ + k) % slots_.size();
    const Slot& s = *slots_[i];
    const std::size_t load = s.order.size() + s.reserved;
    if (load < bestLoad) {
      best = i;
      bestLoad = load;
      if (load == 0) break;
    }
  }
  next_ = best + 1;
  return best;
}

// Makes the caller the holder of `s`, waking the thread that waits in it.
void PluginPool::acquire(Slot& s, std::unique_lock<std::mutex>& lock) {
  if (s.busy) {
    ++s.wanted;
    while (s.busy) {
      if (!s.woken) {
        const std::uint64_t one = 1;
        // A full counter is readable too, which is all the waker needs.
        [[maybe_unused]] const ssize_t n = ::write(s.wake.get(), &one, sizeof one);
        s.woken = true;
      }
      changed_.wait(lock);
    }
    --s.wanted;
  }
  s.busy = true;
  if (s.woken) {  // meant for the holder before: this one starts afresh
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(s.wake.get(), &count, sizeof count);
    s.woken = false;
  }
}

void PluginPool::release(Slot& s) {
  s.busy = false;
  changed_.notify_all();
}

// The host's interrupt descriptor is readable: the interrupt is the host's,
// not a wake-up from another thread.
bool PluginPool::interruptedByHost() const {
  if (options_.Plugin.InterruptFd < 0) return false;
  pollfd p{options_.Plugin.InterruptFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// `id` is received by its owner (mutex held).
void PluginPool::forget(const std::string& id) {
  where_.erase(id);
  while (!sent_.empty() && !where_.contains(sent_.front())) sent_.pop_front();
}

base::Result<std::string> PluginPool::Send(const Request& request) {
  if (request.StreamAnswer) {
    return {"", base::Error("a request with StreamAnswer cannot go through a pool")};
  }
  std::unique_lock lock(mutex_);
  if (!started_)
    return {"", base::Error("plugin pool " + options_.Plugin.Executable + " is not started")};
  if (const std::string_view own = RequestId(request, "");
      !own.empty() && where_.contains(std::string(own))) {
    return {"", base::Error("X-Request-Id \"" + std::string(own) + "\" is in flight already")};
  }
  for (;;) {
    const std::size_t i = pick();
    Slot& s = *slots_[i];
    ++s.reserved;
    acquire(s, lock);
    const bool behind = !s.order.empty();
    lock.unlock();
    base::Result<std::string> r = s.plugin->Send(request);
    // A request sent behind others waits for a call that runs the process's
    // loop; a caller that pipelines waits in another process meanwhile.
    if (!r.err && behind) s.plugin->Pump();
    lock.lock();
    --s.reserved;
    if (!r.err) {
      s.order.push_back(r.value);
      where_.emplace(r.value, i);
      sent_.push_back(r.value);
    }
    release(s);
    // Woken by another thread during a restart's back-off: tried again.
    if (r.err.kind() == base::ErrorKind::kInterrupted && !interruptedByHost()) continue;
    return r;
  }
}

base::Result<Response> PluginPool::Receive(std::string_view id) {
  const std::string key(id);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = held_.find(key); it != held_.end()) {
      base::Result<Response> r = std::move(it->second);
      held_.erase(it);
      forget(key);
      return r;
    }
    const auto where = where_.find(key);
    if (where == where_.end()) return {{}, base::Error("no request " + key + " in flight")};
    Slot& s = *slots_[where->second];
    if (s.busy) {  // its holder hands the answer over, or lets go
      changed_.wait(lock);
      continue;
    }
    acquire(s, lock);
    lock.unlock();
    base::Result<Response> r = s.plugin->Receive();
    lock.lock();
    if (r.err.kind() == base::ErrorKind::kInterrupted) {
      release(s);
      if (interruptedByHost()) return r;
      // Another thread needs the process: it goes first.
      changed_.wait(lock, [&s] { return s.wanted == 0; });
      continue;
    }
    if (s.order.empty()) {  // cannot be: every id in where_ is in an order
      release(s);
      return r;
    }
    std::string owner = std::move(s.order.front());
    s.order.pop_front();
    release(s);
    if (owner == key) {
      forget(key);
      return r;
    }
    held_.emplace(std::move(owner), std::move(r));
  }
}

base::Result<Response> PluginPool::Receive() {
  std::string id;
  {
    const std::lock_guard lock(mutex_);
    if (sent_.empty()) return {{}, base::Error("no request in flight")};
    id = sent_.front();
  }
  return Receive(id);
}

base::Result<Response> PluginPool::RoundTrip(const Request& request) {
  auto [id, err] = Send(request);
  if (err) return {{}, err};
  return Receive(id);
}

bool PluginPool::Cancel(std::string_view id) {
  const std::string key(id);
  std::unique_lock lock(mutex_);
  if (held_.contains(key)) return false;
  const auto where = where_.find(key);
  if (where == where_.end()) return false;
  Slot& s = *slots_[where->second];
  acquire(s, lock);
  lock.unlock();
  const bool cancelled = s.plugin->Cancel(key);
  lock.lock();
  release(s);
  return cancelled;
}

std::vector<ExitStatus> PluginPool::Stop() {
  std::vector<ExitStatus> out;
  std::unique_lock lock(mutex_);
  started_ = false;
  for (const auto& slot : slots_) {
    Slot& s = *slot;
    acquire(s, lock);
    lock.unlock();
    out.push_back(s.plugin->Stop());
    lock.lock();
    release(s);
  }
  return out;
}

std::vector<pid_t> PluginPool::Pids() {
  std::vector<pid_t> out;
  std::unique_lock lock(mutex_);
  for (const auto& slot : slots_) {
    Slot& s = *slot;
    acquire(s, lock);
    out.push_back(s.plugin->Pid());  // quick: the lock may stay held
    release(s);
  }
  return out;
}

std::vector<std::size_t> PluginPool::InFlight() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::size_t> out;
  for (const auto& s : slots_) out.push_back(s->order.size());
  return out;
}

std::optional<PluginReport> PluginPool::Report() {
  std::unique_lock lock(mutex_);
  Slot& s = *slots_.front();
  acquire(s, lock);
  std::optional<PluginReport> out = s.plugin->Report();
  release(s);
  return out;
}

bool PluginPool::OffersCancel() {
  std::unique_lock lock(mutex_);
  Slot& s = *slots_.front();
  acquire(s, lock);
  const bool out = s.plugin->OffersCancel();
  release(s);
  return out;
}

}  // namespace host
