#include "vesh/listeners/listeners.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The listener builds its server and returns: it neither reads a request
// from standard input nor writes to standard output.
TEST(Listener, ProcessTouchesNeitherStream) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(in[1], request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  const int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO);
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);

  listeners::Server listener;
  listener.Process();

  dup2(savedIn, STDIN_FILENO);
  dup2(savedOut, STDOUT_FILENO);
  close(savedIn);
  close(savedOut);
  close(out[1]);
  close(in[1]);
  EXPECT_EQ(listener.server, nullptr);  // Process worked on its own copy

  char buf[64];
  EXPECT_EQ(read(in[0], buf, sizeof buf), static_cast<ssize_t>(sizeof request - 1));
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  close(in[0]);
  close(out[0]);
}

}  // namespace
