#include "vesh/serve/stdout_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/std_redirect.h"

namespace {

using ::testing::HasSubstr;

TEST(ProtectStdout, StrayPrintsGoToStandardErrorUntilRestored) {
  testsupport::CapturedFd out(STDOUT_FILENO);
  testsupport::CapturedFd err(STDERR_FILENO);
  std::printf("before;");
  {
    auto [guard, guardErr] = serve::ProtectStdout();
    ASSERT_FALSE(guardErr) << guardErr.message();
    std::printf("printf;");
    std::cout << "cout;";
    ASSERT_EQ(write(STDOUT_FILENO, "write;", 6), 6);
    ASSERT_FALSE(guard.Stream()->Write("protocol;"));
    EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFD) & FD_CLOEXEC, 0);  // descriptor 1 stays inheritable
  }
  std::printf("after;");
  std::fflush(stdout);
  EXPECT_EQ(out.Text(), "before;protocol;after;");
  const std::string& stray = err.Text();
  for (const char* text : {"printf;", "cout;", "write;"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(stray, HasSubstr(text));
  }
}

TEST(ProtectStdout, StreamOutlivesTheGuardAndMovesKeepOneRestore) {
  testsupport::CapturedFd out(STDOUT_FILENO);
  testsupport::CapturedFd err(STDERR_FILENO);
  std::shared_ptr<base::OutputStream> stream;
  {
    auto [guard, guardErr] = serve::ProtectStdout();
    ASSERT_FALSE(guardErr);
    serve::ProtectedStdout moved = std::move(guard);
    EXPECT_EQ(guard.Stream(), nullptr);  // NOLINT: the moved-from guard protects nothing
    stream = moved.Stream();
    ASSERT_EQ(write(STDOUT_FILENO, "stray;", 6), 6);
  }
  // Descriptor 1 is back; the stream still reaches the same place.
  ASSERT_EQ(write(STDOUT_FILENO, "restored;", 9), 9);
  EXPECT_FALSE(stream->Write("late protocol;"));
  stream.reset();  // closes the stream's own copy, so the capture sees its end
  EXPECT_EQ(out.Text(), "restored;late protocol;");
  EXPECT_EQ(err.Text(), "stray;");
}

TEST(ProtectStdout, ClosedStandardOutputFailsAndChangesNothing) {
  // Descriptor 1 leads to a pipe for the scope, and that copy is closed; the
  // redirect puts the real one back however the test ends.
  const auto [readEnd, writeEnd] = testsupport::NewPipe();
  testsupport::StdRedirect redirect(STDOUT_FILENO, writeEnd.get());
  ASSERT_EQ(close(STDOUT_FILENO), 0);
  auto [guard, guardErr] = serve::ProtectStdout();
  EXPECT_EQ(guardErr.message(), "dup: Bad file descriptor");
  EXPECT_EQ(guard.Stream(), nullptr);
  EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFD), -1);  // still closed: nothing changed
}

}  // namespace
