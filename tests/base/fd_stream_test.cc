#include "vesh/base/fd_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// Both ends of a pipe, closed when the test ends.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

TEST(FdStream, RoundTripLargerThanThePipe) {
  // More than a pipe holds, so the writer sees short writes and must resume.
  const std::string big(1 << 20, 'x');
  Pipe p;
  std::thread writer([&] {
    FdOutputStream out(p.fds[1]);
    const std::string_view parts[] = {"head:", big, "", ":tail"};
    EXPECT_FALSE(out.WriteV(parts));
    EXPECT_FALSE(out.Write(big));
    p.closeWrite();
  });
  FdInputStream in(p.fds[0]);
  auto [got, err] = ReadAll(in);
  writer.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "head:" + big + ":tail" + big);
}

TEST(FdStream, FailuresAreErrorValues) {
  FdOutputStream badOut(-1);
  EXPECT_EQ(badOut.Write("x").message(), "write fd -1: Bad file descriptor");
  const std::string_view parts[] = {"a", "b"};
  EXPECT_EQ(badOut.WriteV(parts).message(), "write fd -1: Bad file descriptor");
  EXPECT_FALSE(badOut.Write(""));  // nothing to write, nothing to fail

  FdInputStream badIn(-1);
  char buf[4];
  EXPECT_EQ(badIn.Read(buf).err.message(), "read fd -1: Bad file descriptor");

  Pipe p;
  p.closeWrite();
  FdInputStream atEnd(p.fds[0]);
  const auto end = atEnd.Read(buf);
  EXPECT_EQ(end.value, 0u);
  EXPECT_TRUE(end.err.IsEndOfInput());
}

// Callers that watch the descriptor (poll) find it through the interface.
TEST(FdStream, StatesItsDescriptor) {
  FdOutputStream out(7);
  const OutputStream& any = out;
  EXPECT_EQ(any.Fd(), 7);
}

}  // namespace
}  // namespace base
