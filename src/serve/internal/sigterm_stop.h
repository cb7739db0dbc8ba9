#pragma once

#include <signal.h>

#include "vesh/base/posix.h"

namespace serve::internal {

// The SIGTERM stop of the serving loop: a flag and a self-pipe that the
// signal handler sets, so a poll() on the pipe cannot miss a signal that came
// just before it.
class SigtermStop {
 public:
  // Installs the handler (no SA_RESTART) and clears the flag. When the pipe
  // cannot be made, stops are still seen between requests.
  SigtermStop();
  // Restores the previous SIGTERM action and closes the pipe.
  ~SigtermStop();
  SigtermStop(const SigtermStop&) = delete;
  SigtermStop& operator=(const SigtermStop&) = delete;

 private:
  base::UniqueFd read_, write_;
  struct sigaction saved_ {};
};

// Whether a SIGTERM arrived while a SigtermStop was installed.
bool stopRequested();
// The read end of the stop pipe, readable once a stop is requested; -1 when
// no SigtermStop is installed.
int stopPipeFd();

}  // namespace serve::internal
