#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include "vesh/base/error.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"

namespace serve {

// An input stream over a descriptor (not owned) that stops waiting when a
// SIGTERM caught by Serve arrives: a read that finds no bytes ready returns
// EndOfInput() once the signal has come, which Serve takes as a stop. Bytes
// that are ready are always read first. Interrupted calls are retried. Read
// errors come back as "read: <strerror text>". `beforeRead`, when set, runs
// before every read from the descriptor. Bytes already there are read
// without a poll first. While Serve runs the handler of a route that streams
// its body, a read that waits also wakes when that request's stop token is
// requested, and fails with "serve: request body read stopped" (kind
// kInterrupted).
class StopAwareFdInput : public base::InputStream {
 public:
  explicit StopAwareFdInput(int fd, std::function<void()> beforeRead = {})
      : fd_(fd), beforeRead_(std::move(beforeRead)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  // How ready bytes are found, learnt at the first read.
  enum class ReadyCheck { kUnknown, kNone, kReadFirst, kPoll };

  // Made when a read first waits on a request's stop token.
  base::Error wakeFd(int& fd);

  int fd_;
  std::function<void()> beforeRead_;
  base::UniqueFd wake_;
  ReadyCheck check_ = ReadyCheck::kUnknown;
};

}  // namespace serve
