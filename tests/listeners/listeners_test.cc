#include "vesh/listeners/listeners.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/std_redirect.h"
#include "vesh/base/posix.h"

namespace {

// The listener builds its server and returns: it neither reads a request
// from standard input nor writes to standard output.
TEST(Listener, ProcessTouchesNeitherStream) {
  auto [inRead, inWrite] = testsupport::NewPipe();
  auto [outRead, outWrite] = testsupport::NewPipe();
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(inWrite.get(), request, sizeof request - 1),
            static_cast<ssize_t>(sizeof request - 1));

  listeners::Server listener;
  {
    testsupport::StdRedirect stdinFromPipe(STDIN_FILENO, inRead.get());
    testsupport::StdRedirect stdoutToPipe(STDOUT_FILENO, outWrite.get());
    listener.Process();
  }
  inWrite.reset();
  outWrite.reset();
  EXPECT_EQ(listener.server, nullptr);  // Process worked on its own copy

  char buf[64];
  EXPECT_EQ(::read(inRead.get(), buf, sizeof buf), static_cast<ssize_t>(sizeof request - 1));
  EXPECT_EQ(::read(outRead.get(), buf, sizeof buf), 0);
}

}  // namespace
