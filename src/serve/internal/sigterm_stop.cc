#include "vesh/serve/internal/sigterm_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace serve::internal {
namespace {

// The signal handler may only touch lock-free atomics and call write(). The
// descriptors are owned by the installed SigtermStop; these only publish them.
std::atomic<bool> stopFlag{false};
std::atomic<int> stopPipeRead{-1};
std::atomic<int> stopPipeWrite{-1};

void onSigterm(int) {
  const int savedErrno = errno;
  stopFlag.store(true);
  const int fd = stopPipeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // full pipe: already readable
  }
  errno = savedErrno;
}

}  // namespace

SigtermStop::SigtermStop() {
  stopFlag.store(false);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    stopPipeRead.store(fds[0]);
    stopPipeWrite.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = onSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  ::sigaction(SIGTERM, &action, &saved_);
}

SigtermStop::~SigtermStop() {
  ::sigaction(SIGTERM, &saved_, nullptr);
  // Unpublished before the members close them, so the handler of a signal
  // that is still on its way never writes to a closed (or reused) descriptor.
  stopPipeRead.store(-1);
  stopPipeWrite.store(-1);
}

bool stopRequested() { return stopFlag.load(); }
int stopPipeFd() { return stopPipeRead.load(); }

}  // namespace serve::internal
