#include "vesh/serve/internal/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace serve::internal {
namespace {

// The signal handler may only touch lock-free atomics and call write(). The
// descriptors are owned by the installed StopSignals; these only publish them.
std::atomic<bool> stopFlag{false};
std::atomic<int> stopPipeRead{-1};
std::atomic<int> stopPipeWrite{-1};
// Stops alive; only the outermost one installs and restores.
int installed = 0;

void onStopSignal(int) {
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

StopSignals::StopSignals() {
  if (installed++ > 0) return;
  stopFlag.store(false);
  // Above 2: standard input would be the stop pipe otherwise, or a response
  // would be written into it. Without a pipe, stops are seen between requests.
  if (auto [made, err] = base::MakePipe(base::Blocking::kNonBlocking); !err) {
    stopPipeRead.store(made.read.get());
    stopPipeWrite.store(made.write.get());
    read_ = std::move(made.read);
    write_ = std::move(made.write);
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  ::sigaction(SIGTERM, &action, &savedTerm_);
  ::sigaction(SIGINT, &action, &savedInt_);
}

StopSignals::~StopSignals() {
  if (--installed > 0) return;
  ::sigaction(SIGTERM, &savedTerm_, nullptr);
  ::sigaction(SIGINT, &savedInt_, nullptr);
  // Unpublished before the members close them, so the handler of a signal
  // that is still on its way never writes to a closed (or reused) descriptor.
  stopPipeRead.store(-1);
  stopPipeWrite.store(-1);
}

namespace {

// Set by the loop's thread, read by the reads of a handler's thread.
struct ReadStop {
  std::mutex mutex;
  std::stop_token token;
};

ReadStop& readStop() {
  static ReadStop stop;
  return stop;
}

}  // namespace

ScopedReadStop::ScopedReadStop(std::stop_token token) {
  const std::lock_guard lock(readStop().mutex);
  readStop().token = std::move(token);
}

ScopedReadStop::~ScopedReadStop() {
  const std::lock_guard lock(readStop().mutex);
  readStop().token = {};
}

std::stop_token readStopToken() {
  const std::lock_guard lock(readStop().mutex);
  return readStop().token;
}

bool stopRequested() { return stopFlag.load(); }
int stopPipeFd() { return stopPipeRead.load(); }

}  // namespace serve::internal
