#pragma once

// Several processes of one plugin behind one object, used from many threads
// at once or pipelined from one.
//
//   host::PoolOptions options;
//   options.Plugin.Executable = "/opt/plugins/kv-plugin";
//   options.Plugin.Restart.Restart = host::RestartPolicy::When::kOnFailure;
//   options.Processes = 4;
//   host::PluginPool pool(options);
//   if (base::Error err = pool.Start()) ...
//   // from any number of threads:
//   auto [res, err] = pool.RoundTrip({"GET", "/kv/a"});
//
// Each process is a Plugin (host.h) with the same PluginOptions: the same
// deadlines, limits, restart policy and stop sequence, applied to each
// process on its own. A request goes to an idle process, else to the one
// with the fewest requests in flight (the first of those after the last
// one chosen, so that ties spread). A process that fails is started again
// by the restart policy at the next request that goes to it, and that
// restart is told to PoolOptions::OnRestart with the process's index.
//
// Threads: every operation may be called from any thread at any time. A
// process is used by one thread at a time; a thread waiting for an answer
// holds it, receives the answers in the order the process gives them, and
// hands those of other threads' requests to them. A thread that needs a
// process another one waits on (to send, to cancel, to stop) wakes that
// wait, which lets it in and then waits again; nobody waits behind a slow
// answer that is not their own, and a cancelled request's owner learns of
// it at once. The callbacks of PluginOptions (OnStderrLine, a request's
// OnAnswerHead and OnAnswerBytes) and OnRestart run on whichever thread
// holds the process at the time, so they must be safe to call from any
// thread, and must not call the pool. A request with StreamAnswer is
// refused: its body would be read outside the process's lock.
//
// One thread may also pipeline: Send several requests, then Receive them by
// id, or in the order they were sent with Receive().
//
// Interrupts: PluginOptions::InterruptFd, when set, ends the waits of every
// thread while it is readable (kind kInterrupted, requests left in flight),
// as with one Plugin.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/host/host.h"

namespace host {

struct PoolOptions {
  // The options of every process. Its OnRestart is not used: see below.
  PluginOptions Plugin;
  // How many processes (at least 1).
  int Processes = 4;
  // Called at each restart of a process, with its index (0 to Processes-1)
  // and the report Plugin gives (its Count is that process's own).
  std::function<void(int index, const RestartReport& report)> OnRestart;
};

class PluginPool {
 public:
  explicit PluginPool(PoolOptions options);
  // Stops every process (see Stop).
  ~PluginPool();
  PluginPool(const PluginPool&) = delete;
  PluginPool& operator=(const PluginPool&) = delete;

  // Starts every process, one after the other (each with the handshake
  // when Probe.Enabled asks for it). When one fails, those started are
  // stopped and the error says which: "process 2 of 4: start plugin ...".
  base::Error Start();

  // Sends `request` to a process (see above) and returns its X-Request-Id.
  // Fails as Plugin::Send does, for a request with StreamAnswer, for an
  // X-Request-Id of the caller's that is in flight already, and when the
  // pool is not started.
  base::Result<std::string> Send(const Request& request);
  // The answer to the request `id`, waiting for it as Plugin::Receive does
  // (its deadline, the process's failure, a cancel). Fails with "no request
  // <id> in flight" for an id that is unknown or already received.
  base::Result<Response> Receive(std::string_view id);
  // The answer to the oldest request sent and not yet received; fails with
  // "no request in flight" when there is none. Meant for one thread that
  // pipelines: with several threads, it may take another thread's answer.
  base::Result<Response> Receive();
  // Send, then Receive(id).
  base::Result<Response> RoundTrip(const Request& request);

  // Plugin::Cancel on the process that has `id`: its Receive returns a
  // Response with Cancelled set at once. False when no request `id` is in
  // flight or its result is in already.
  bool Cancel(std::string_view id);

  // Stops every process, each with the stop sequence, in turn; requests in
  // flight fail with "stopped by the host". Returns how each ended. Send
  // fails until the next Start.
  std::vector<ExitStatus> Stop();

  int Size() const { return static_cast<int>(slots_.size()); }
  // The process id of each process (-1: not running), in index order.
  std::vector<pid_t> Pids();
  // Requests in flight in each process (sent, not yet received from it).
  std::vector<std::size_t> InFlight() const;
  // Restarts of all processes together.
  int Restarts() const { return restarts_.load(); }
  // What the first process told of itself at Start (see Plugin::Report).
  std::optional<PluginReport> Report();
  bool OffersCancel();

 private:
  struct Slot;

  std::size_t pick();
  void acquire(Slot& s, std::unique_lock<std::mutex>& lock);
  void release(Slot& s);
  bool interruptedByHost() const;
  void forget(const std::string& id);

  PoolOptions options_;
  base::Error setupError_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::size_t next_ = 0;  // where the search for the least busy process starts
  // Requests sent and not yet taken by their owner: which process has them.
  std::unordered_map<std::string, std::size_t> where_;
  // Results received from a process by another thread than their owner's.
  std::unordered_map<std::string, base::Result<Response>> held_;
  std::deque<std::string> sent_;  // for Receive(): ids in the order sent
  std::atomic<int> restarts_{0};
};

}  // namespace host
