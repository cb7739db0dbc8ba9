#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace base {

// An unbuffered output stream over a file descriptor that it does not own
// (it never closes it). Write and WriteV return once every byte is handed to
// the kernel, retrying interrupted and short writes, or with an error naming
// the descriptor and the system's reason ("write fd 1: Broken pipe"). A
// descriptor in non-blocking mode is waited on rather than failed (base::WriteAll).
class FdOutputStream : public OutputStream {
 public:
  explicit FdOutputStream(int fd);
  Error Write(std::string_view bytes) override;
  // One writev per attempt, so the parts normally arrive in one system call.
  Error WriteV(std::span<const std::string_view> parts) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string context_;  // "write fd 1", made once rather than at every failure site
};

// An unbuffered input stream over a file descriptor that it does not own.
// Read retries interrupted reads; the end of the file is EndOfInput(); other
// failures are errors naming the descriptor ("read fd 0: Is a directory").
class FdInputStream : public InputStream {
 public:
  explicit FdInputStream(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace base
