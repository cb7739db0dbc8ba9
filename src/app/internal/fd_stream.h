#pragma once

#include <string_view>

#include "base/stream.h"

namespace app::internal {

// An output stream over a file descriptor it does not own, without a buffer
// of its own, so nothing is lost when the process ends with _exit.
class FdStream : public base::OutputStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace app::internal
