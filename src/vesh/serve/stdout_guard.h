#pragma once

#include <memory>

#include "vesh/base/error.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"

namespace serve {

// Standard output moved out of the way of stray prints.
//
// While the guard lives, descriptor 1 refers to standard error, so printf,
// std::cout or write(1, ...) from any code land in the log stream, and the real
// standard output is reachable only through Stream(). Destroying the guard
// flushes the C and C++ standard output buffers (their bytes still go to
// standard error) and puts the real standard output back on descriptor 1.
// Not copyable; movable. A default-constructed guard protects nothing.
class ProtectedStdout {
 public:
  ProtectedStdout() = default;
  ~ProtectedStdout();
  ProtectedStdout(ProtectedStdout&& other) noexcept = default;
  ProtectedStdout& operator=(ProtectedStdout&& other) noexcept;
  ProtectedStdout(const ProtectedStdout&) = delete;
  ProtectedStdout& operator=(const ProtectedStdout&) = delete;

  // The real standard output, unbuffered; absent when the guard is empty. It
  // owns a private descriptor (closed on exec) and stays usable after the
  // guard is gone.
  std::shared_ptr<base::OutputStream> Stream() const { return stream_; }

 private:
  friend base::Result<ProtectedStdout> ProtectStdout();
  void restore();

  std::shared_ptr<base::OutputStream> stream_;
  base::UniqueFd saved_;  // the real standard output, put back on descriptor 1 at the end
};

// Moves standard output aside (see ProtectedStdout). Flushes the C and C++
// standard output buffers first, so what was printed before still reaches
// the real standard output. Fails with the text of the failed dup/dup2 call
// (for example "dup: Bad file descriptor" when descriptor 1 is closed);
// nothing changed then.
base::Result<ProtectedStdout> ProtectStdout();

}  // namespace serve
