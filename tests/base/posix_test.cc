#include "vesh/base/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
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

// Opening a named pipe for reading waits for a writer, perhaps forever: a
// path that names no file must fail at once, and say what it names.
TEST(ReadFile, RefusesNamedPipesAndSocketsWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.file("socket");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    std::string path, message;
  } cases[] = {
      {fifo, "read " + fifo + ": a named pipe, not a file"},
      {socketPath, "read " + socketPath + ": a socket, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pending = std::async(std::launch::async, [&] { return ReadFile(c.path, 1024); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the reader so that the test can end.
      const UniqueFd writer(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << "ReadFile is still waiting";
    }
    EXPECT_EQ(pending.get().err.message(), c.message);
  }
  // Devices still read: they can be read without a writer.
  const auto null = ReadFile("/dev/null", 10);
  EXPECT_FALSE(null.err) << null.err.message();
  EXPECT_EQ(null.value, "");
}

// A descriptor opened while 0, 1 or 2 is closed takes its place: a pipe made
// then would be read as the input.
TEST(EnsureStandardDescriptors, OpensDevNullOnTheClosedOnesOnly) {
  testsupport::RunInChild([] {
    struct stat devNull {
    }, out{}, outAfter{};
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    ASSERT_EQ(::fstat(1, &out), 0);
    ASSERT_EQ(::close(0), 0);
    EXPECT_FALSE(EnsureStandardDescriptors());
    struct stat in {};
    ASSERT_EQ(::fstat(0, &in), 0);
    EXPECT_EQ(in.st_rdev, devNull.st_rdev);
    EXPECT_TRUE(S_ISCHR(in.st_mode));
    char byte;
    EXPECT_EQ(::read(0, &byte, 1), 0);  // end of input at once
    ASSERT_EQ(::fstat(1, &outAfter), 0);
    EXPECT_EQ(outAfter.st_ino, out.st_ino);  // an open one is left alone
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_GT(fds[0], 2);
    EXPECT_FALSE(EnsureStandardDescriptors());  // nothing to do the second time
  });
}

}  // namespace
}  // namespace base
