#pragma once

#include <signal.h>

#include "vesh/base/posix.h"

namespace serve::internal {

// The SIGTERM stop of the serving loop: a flag and a self-pipe that the
// signal handler sets, so a poll() on the pipe cannot miss a signal that came
// just before it. Stops nest: while one is alive, a further one changes
// nothing, so an outer stop keeps a later SIGTERM from killing the process
// while an inner one ends (responses still to be written, for example). One
// thread only.
class SigtermStop {
 public:
  // The outermost one installs the handler (no SA_RESTART) and clears the
  // flag. The pipe's descriptors are never 0, 1 or 2. When the pipe cannot
  // be made, stops are still seen between requests.
  SigtermStop();
  // The outermost one restores the previous SIGTERM action and closes the
  // pipe.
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
