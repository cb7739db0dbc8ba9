#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/posix.h"
#include "vesh/host/host.h"

namespace host::internal {

// One plugin process and the host's ends of its three standard streams
// (close-on-exec, non-blocking), in a process group of its own unless
// PluginOptions::OwnProcessGroup is false. Reaps the process when it goes:
// a child still running then is killed with SIGKILL first, so none is ever
// left as a zombie. Signals go to its whole group, and whatever is left of
// the group when the process has ended is killed (before the process is
// reaped, while its id still names the group).
class Child {
 public:
  // Starts the program of `options` with its arguments, environment and
  // working folder. Fails with "start plugin <path>: <reason>" (nothing is
  // left running then).
  static base::Result<std::unique_ptr<Child>> Spawn(const PluginOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  base::UniqueFd& in() { return in_; }
  base::UniqueFd& out() { return out_; }
  base::UniqueFd& err() { return err_; }
  // Readable once the process has ended; -1 when the system offers no
  // process descriptors (callers then poll with Reap).
  int exitFd() const { return pidfd_.get(); }

  // Collects the exit status if the process has ended, without waiting.
  std::optional<ExitStatus> Reap();
  // Sends `signal` to the process (its group) unless it has been reaped
  // already.
  void Kill(int signal);
  std::optional<ExitStatus> status() const { return status_; }

 private:
  enum class Wait { kUntilEnded, kNo };

  Child() = default;
  std::optional<ExitStatus> reap(Wait wait);

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  base::UniqueFd in_, out_, err_, pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace host::internal
