#pragma once

// Points a standard descriptor (0, 1 or 2) elsewhere for one scope and puts
// it back when the scope ends, however the test leaves it (a failed ASSERT
// returns early): a test binary must never keep its own output on a pipe.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"

namespace testsupport {

class StdRedirect {
 public:
  // `target` is dup2'ed over `stdFd`; the caller keeps (and closes) its own
  // copy of `target`.
  StdRedirect(int stdFd, int target)
      : stdFd_(stdFd), saved_(base::DuplicateAboveStdio(stdFd).value) {
    flushStdio();
    EXPECT_GE(::dup2(target, stdFd_), 0) << "dup2 onto " << stdFd_;
  }
  ~StdRedirect() { Restore(); }
  StdRedirect(const StdRedirect&) = delete;
  StdRedirect& operator=(const StdRedirect&) = delete;

  // Puts the original descriptor back now (closing the redirected copy, so a
  // reader of a pipe sees its end).
  void Restore() {
    if (!saved_) return;
    flushStdio();
    ::dup2(saved_.get(), stdFd_);
    saved_.reset();
  }

 private:
  static void flushStdio() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  int stdFd_;
  base::UniqueFd saved_;
};

// Captures what is written to a standard descriptor while it lives: the
// descriptor leads into a pipe, and Text() restores it and returns everything
// written. A thread drains the pipe, so writers never block on a full pipe.
class CapturedFd {
 public:
  explicit CapturedFd(int stdFd) {
    base::Pipe piped = NewPipe();
    read_ = std::move(piped.read);
    redirect_.emplace(stdFd, piped.write.get());
    drain_ = std::thread([this] {
      base::FdInputStream in(read_.get());
      text_ = base::ReadAll(in).value;
    });
  }
  ~CapturedFd() { (void)Text(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Restores the descriptor and returns what was written to it.
  const std::string& Text() {
    if (redirect_) {
      redirect_->Restore();
      redirect_.reset();
      drain_.join();
    }
    return text_;
  }

 private:
  base::UniqueFd read_;
  std::optional<StdRedirect> redirect_;
  std::thread drain_;
  std::string text_;
};

}  // namespace testsupport
