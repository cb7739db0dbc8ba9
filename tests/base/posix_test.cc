#include "vesh/base/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/stream.h"

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverWayItGoes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));  // the moved-from owner must not close it
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(isOpen(fds[0]));
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes what c held (fds[1]), takes fds[0]
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_EQ(c.get(), fds[0]);
  }
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd kept(fds[0]);
  const int released = kept.release();
  EXPECT_TRUE(isOpen(released));
  EXPECT_FALSE(UniqueFd().Close("nothing"));  // holding nothing is no failure
  UniqueFd w(fds[1]);
  EXPECT_FALSE(w.Close("pipe"));
  EXPECT_FALSE(w.valid());
  EXPECT_FALSE(isOpen(fds[1]));
  ::close(released);
}

TEST(ErrnoError, NamesTheContextAndTheSystemsText) {
  EXPECT_EQ(ErrnoError("open /x/y.json", ENOENT).message(),
            "open /x/y.json: No such file or directory");
  EXPECT_EQ(ErrnoError("write fd 1", EPIPE).message(), "write fd 1: Broken pipe");
}

// A reader that takes its time: the writer meets a full pipe in non-blocking
// mode and must wait instead of failing with EAGAIN.
TEST(WriteAll, WaitsOnANonBlockingDescriptorAndWritesEverything) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_EQ(::fcntl(readEnd.get(), F_SETFL, 0), 0);  // the reader blocks as a host would
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    FdInputStream in(readEnd.get());
    got = ReadAll(in).value;
  });
  const std::string_view parts[] = {"head:", big, "", ":tail"};
  const auto [written, err] = WriteAll(writeEnd.get(), parts, "write pipe");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(written, big.size() + 10);
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(got, "head:" + big + ":tail");
}

TEST(WriteAll, ReportsHowMuchWentOutBeforeAFailure) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Fill the pipe, then drop the reader: part of the bytes are in, the rest fails.
  const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::thread closer([&] {
    while (true) {
      int queued = 0;
      if (::ioctl(writeEnd.get(), FIONREAD, &queued) == 0 && queued >= capacity) break;
      std::this_thread::yield();
    }
    readEnd.reset();
  });
  const auto [written, err] =
      WriteAll(writeEnd.get(), std::string(4 * static_cast<std::size_t>(capacity), 'y'), "w");
  closer.join();
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(err.message(), "w: Broken pipe");
  EXPECT_EQ(written, static_cast<std::size_t>(capacity));

  EXPECT_EQ(WriteAll(-1, "x", "write fd -1").err.message(), "write fd -1: Bad file descriptor");
}

TEST(ReadFile, ReadsWholeFilesAndRefusesWhatIsNotOne) {
  testsupport::TempDir dir;
  const std::string big(200 * 1024, 'z');  // several reads
  dir.write("big", big);
  EXPECT_EQ(ReadFile(dir.file("big"), big.size()).value, big);
  dir.write("empty", "");
  const auto empty = ReadFile(dir.file("empty"), 0);
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "");

  const auto tooLarge = ReadFile(dir.file("big"), big.size() - 1);
  EXPECT_EQ(tooLarge.err.kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(tooLarge.err.message(), "read " + dir.file("big") + ": file larger than 204799 bytes");
  EXPECT_EQ(ReadFile("/dev/zero", 1 << 20).err.kind(), ErrorKind::kTooLarge);

  EXPECT_EQ(ReadFile(dir.file("missing"), 10).err.message(),
            "open " + dir.file("missing") + ": No such file or directory");
  EXPECT_EQ(ReadFile(dir.path().string(), 10).err.message(),
            "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace base
