#pragma once

#include <signal.h>

#include <stop_token>

#include "vesh/base/posix.h"

namespace serve::internal {

// The stop of the serving loop on SIGTERM or SIGINT (a host stopping its
// plugin, Ctrl-C at a terminal): a flag and a self-pipe that the signal
// handler sets, so a poll() on the pipe cannot miss a signal that came just
// before it. Stops nest: while one is alive, a further one changes nothing,
// so an outer stop keeps a later signal from killing the process while an
// inner one ends (responses still to be written, for example). One thread
// only.
class StopSignals {
 public:
  // The outermost one installs the handler for both signals (no SA_RESTART)
  // and clears the flag. The pipe's descriptors are never 0, 1 or 2. When
  // the pipe cannot be made, stops are still seen between requests.
  StopSignals();
  // The outermost one restores the previous actions and closes the pipe.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  base::UniqueFd read_, write_;
  struct sigaction savedTerm_ {};
  struct sigaction savedInt_ {};
};

// Whether a SIGTERM or SIGINT arrived while a StopSignals was installed.
bool stopRequested();
// The read end of the stop pipe, readable once a stop is requested; -1 when
// no StopSignals is installed.
int stopPipeFd();

// The stop token of the request whose body a handler reads as it arrives:
// while one is set, a read of StopAwareFdInput that waits for bytes also
// wakes when the token is requested (the deadline passed, standard output
// went away), and fails. Set for the handler's run; one at a time.
class ScopedReadStop {
 public:
  explicit ScopedReadStop(std::stop_token token);
  ~ScopedReadStop();
  ScopedReadStop(const ScopedReadStop&) = delete;
  ScopedReadStop& operator=(const ScopedReadStop&) = delete;
};

// The token ScopedReadStop set; one that cannot be requested when none is.
std::stop_token readStopToken();

}  // namespace serve::internal
