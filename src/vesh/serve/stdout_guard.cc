#include "vesh/serve/stdout_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include "vesh/base/fd_stream.h"

namespace serve {
namespace {

// The unbuffered descriptor writer, owning its descriptor: the private copy
// of the real standard output lives as long as the stream does.
class OwningFdWriter : public base::FdOutputStream {
 public:
  explicit OwningFdWriter(base::UniqueFd fd) : base::FdOutputStream(fd.get()), fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

ProtectedStdout::~ProtectedStdout() { restore(); }

ProtectedStdout& ProtectedStdout::operator=(ProtectedStdout&& other) noexcept {
  if (this != &other) {
    restore();
    stream_ = std::move(other.stream_);
    saved_ = std::move(other.saved_);
  }
  return *this;
}

void ProtectedStdout::restore() {
  if (!saved_) return;
  // Bytes printed while protected belong to standard error, where they were
  // meant to go: flush them before descriptor 1 changes back.
  flushStandardOutput();
  ::dup2(saved_.get(), STDOUT_FILENO);
  saved_.reset();
  stream_.reset();
}

base::Result<ProtectedStdout> ProtectStdout() {
  flushStandardOutput();
  // Copies above 2 and closed on exec: a child started by a handler must not
  // inherit the protocol stream.
  auto [saved, err] = base::DuplicateAboveStdio(STDOUT_FILENO);
  if (err) return {{}, err};
  auto [streamFd, streamErr] = base::DuplicateAboveStdio(saved.get());
  if (streamErr) return {{}, streamErr};
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return {{}, base::ErrnoError("dup2", errno)};
  base::Result<ProtectedStdout> out;
  out.value.stream_ = std::make_shared<OwningFdWriter>(std::move(streamFd));
  out.value.saved_ = std::move(saved);
  return out;
}

}  // namespace serve
