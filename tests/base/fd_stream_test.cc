#include "vesh/base/fd_stream.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pipe.h"

namespace base {
namespace {

TEST(FdStream, RoundTripLargerThanThePipe) {
  // More than a pipe holds, so the writer sees short writes and must resume.
  const std::string big(1 << 20, 'x');
  Pipe p = testsupport::NewPipe();
  std::thread writer([&] {
    FdOutputStream out(p.write.get());
    const std::string_view parts[] = {"head:", big, "", ":tail"};
    EXPECT_FALSE(out.WriteV(parts));
    EXPECT_FALSE(out.Write(big));
    p.write.reset();
  });
  FdInputStream in(p.read.get());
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

  Pipe p = testsupport::NewPipe();
  p.write.reset();
  FdInputStream atEnd(p.read.get());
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
