#include "vesh/base/posix.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pipe.h"
#include "support/temp_dir.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/stream.h"

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two descriptors, owned by no one: the caller closes them.
std::array<int, 2> unownedPipe() {
  Pipe p = testsupport::NewPipe();
  return {p.read.release(), p.write.release()};
}

TEST(UniqueFd, ClosesExactlyOnceWhateverWayItGoes) {
  std::array<int, 2> fds = unownedPipe();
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

  fds = unownedPipe();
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
  Pipe p = testsupport::NewPipe();  // the reader blocks as a host would
  UniqueFd& readEnd = p.read;
  UniqueFd& writeEnd = p.write;
  ASSERT_FALSE(SetBlocking(writeEnd.get(), Blocking::kNonBlocking));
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
  Pipe p = testsupport::NewPipe();
  UniqueFd& readEnd = p.read;
  UniqueFd& writeEnd = p.write;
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
    EXPECT_EQ(outAfter.st_ino, out.st_ino);       // an open one is left alone
    const UniqueFd next(::fcntl(1, F_DUPFD, 0));  // the lowest free number
    EXPECT_GT(next.get(), 2);
    EXPECT_FALSE(EnsureStandardDescriptors());  // nothing to do the second time
  });
}

// Copies of the standard descriptors, taken while there is room for them,
// to close the originals for a while as in a process started that way. Only
// for a RunInChild body.
class StandardDescriptors {
 public:
  StandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) saved_[fd] = DuplicateAboveStdio(fd).value;
  }

  // Runs `body` with the descriptors in `closed` closed and puts them back
  // afterwards. Assertions print on descriptor 1, so `body` only records
  // what it sees. Returns whether `body` left all of `closed` closed.
  bool RunWithClosed(const std::vector<int>& closed, const std::function<void()>& body) const {
    for (int fd : closed) ::close(fd);
    body();
    bool leftClosed = true;
    for (int fd : closed) leftClosed = leftClosed && !isOpen(fd);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(saved_[fd].get(), fd);
    return leftClosed;
  }

 private:
  std::array<UniqueFd, 3> saved_;
};

bool closesOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The ends never take a standard number, whichever are closed, and the low
// numbers the system handed out first are given back.
TEST(MakePipe, KeepsBothEndsAboveTwoWhicheverStandardDescriptorsAreClosed) {
  const struct {
    const char* name;
    std::vector<int> closed;
    Blocking mode;
  } cases[] = {
      {"all open", {}, Blocking::kBlocking},
      {"0 closed", {0}, Blocking::kBlocking},
      {"1 closed", {1}, Blocking::kNonBlocking},
      {"2 closed", {2}, Blocking::kBlocking},
      {"0 and 1 closed", {0, 1}, Blocking::kNonBlocking},
      {"all closed", {0, 1, 2}, Blocking::kBlocking},
  };
  testsupport::RunInChild([&] {
    const StandardDescriptors standard;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Result<Pipe> made;
      const bool leftClosed = standard.RunWithClosed(c.closed, [&] { made = MakePipe(c.mode); });
      ASSERT_FALSE(made.err) << made.err.message();
      EXPECT_TRUE(leftClosed);
      for (const UniqueFd* end : {&made.value.read, &made.value.write}) {
        EXPECT_GT(end->get(), 2);
        EXPECT_TRUE(closesOnExec(end->get()));
        EXPECT_EQ(nonBlocking(end->get()), c.mode == Blocking::kNonBlocking);
      }
      char byte = 0;
      ASSERT_EQ(::write(made.value.write.get(), "p", 1), 1);
      ASSERT_EQ(::read(made.value.read.get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'p');
    }
  });
}

// Close-on-exec where it matters: a program started afterwards has none of
// the descriptors. A plain dup, which it does inherit, shows that the probe
// can see one.
TEST(MakePipe, ProgramsStartedLaterInheritNoEnd) {
  Pipe p = testsupport::NewPipe();
  auto [copy, err] = DuplicateAboveStdio(p.write.get());
  ASSERT_FALSE(err) << err.message();
  const UniqueFd inheritable(::dup(p.read.get()));
  ASSERT_TRUE(inheritable);
  const struct {
    const char* name;
    int fd;
    int status;  // of the probe: 0 when the program has the descriptor
  } cases[] = {{"read end", p.read.get(), 1},
               {"write end", p.write.get(), 1},
               {"DuplicateAboveStdio copy", copy.get(), 1},
               {"plain dup", inheritable.get(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testsupport::RunProgram(
        {"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(c.fd) + " ]"});
    EXPECT_EQ(run.status, c.status) << run.err;
  }
}

// Out of descriptors, each helper fails with the system's error and leaves
// nothing behind: not the low numbers a pipe got first, not an end it had
// already moved.
TEST(MakePipe, FailsWithoutLeakingWhenDescriptorsRunOut) {
  testsupport::RunInChild([] {
    const StandardDescriptors standard;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<UniqueFd> filler;  // every free number below the limit
    int openErr = 0;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        openErr = errno;
        break;
      }
      filler.emplace_back(fd);
    }
    ASSERT_EQ(openErr, EMFILE);
    ASSERT_FALSE(filler.empty());

    EXPECT_EQ(MakePipe().err.message(), "pipe: Too many open files");
    EXPECT_EQ(DuplicateAboveStdio(1).err.message(), "dup: Too many open files");
    Result<Pipe> made;
    bool leftClosed = standard.RunWithClosed({0, 1}, [&] { made = MakePipe(); });  // 0, 1 free
    EXPECT_EQ(made.err.message(), "dup: Too many open files");
    EXPECT_TRUE(leftClosed);

    const int freed = filler.back().get();  // one number above 2 free: the read end moves there
    filler.pop_back();
    leftClosed = standard.RunWithClosed({0, 1}, [&] { made = MakePipe(); });
    EXPECT_EQ(made.err.message(), "dup: Too many open files");
    EXPECT_TRUE(leftClosed);
    EXPECT_FALSE(isOpen(freed));
  });
}

TEST(MoveAboveStdio, MovesOnlyAStandardNumberAndGivesItBack) {
  testsupport::RunInChild([] {
    const StandardDescriptors standard;
    UniqueFd low;
    Error err;
    bool leftClosed = standard.RunWithClosed({0}, [&] {
      low.reset(::open("/dev/null", O_RDONLY));  // takes 0, inheritable
      err = MoveAboveStdio(low);
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(leftClosed);
    EXPECT_GT(low.get(), 2);
    EXPECT_TRUE(closesOnExec(low.get()));

    // Above 2 already: left as it is, inheritable still.
    UniqueFd high(::open("/dev/null", O_RDONLY));
    const int before = high.get();
    ASSERT_GT(before, 2);
    EXPECT_FALSE(MoveAboveStdio(high));
    EXPECT_EQ(high.get(), before);
    EXPECT_FALSE(closesOnExec(high.get()));

    // A failed move keeps what the owner held.
    int held = -1;
    leftClosed = standard.RunWithClosed({0}, [&] {
      UniqueFd stale(0);  // closed underneath its owner
      err = MoveAboveStdio(stale);
      held = stale.release();
    });
    EXPECT_EQ(err.message(), "dup: Bad file descriptor");
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(leftClosed);
  });
}

TEST(DuplicateAboveStdio, CopiesAboveTwoOntoTheSameFile) {
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  auto [copy, err] = DuplicateAboveStdio(writeEnd.get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(copy.get(), 2);
  EXPECT_NE(copy.get(), writeEnd.get());
  EXPECT_TRUE(closesOnExec(copy.get()));
  writeEnd.reset();  // the copy alone keeps the pipe open
  ASSERT_EQ(::write(copy.get(), "c", 1), 1);
  copy.reset();
  char buf[4];
  EXPECT_EQ(::read(readEnd.get(), buf, sizeof buf), 1);
  EXPECT_EQ(::read(readEnd.get(), buf, sizeof buf), 0);  // no other copy left behind

  EXPECT_EQ(DuplicateAboveStdio(-1).err.message(), "dup: Bad file descriptor");
}

TEST(SetBlocking, SwitchesTheModeOfTheOpenFile) {
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  const struct {
    Blocking mode;
    bool nonBlocking;
  } steps[] = {{Blocking::kNonBlocking, true},
               {Blocking::kNonBlocking, true},
               {Blocking::kBlocking, false},
               {Blocking::kNonBlocking, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nonBlocking ? "non-blocking" : "blocking");
    EXPECT_FALSE(SetBlocking(readEnd.get(), s.mode));
    EXPECT_EQ(nonBlocking(readEnd.get()), s.nonBlocking);
    EXPECT_FALSE(nonBlocking(writeEnd.get()));  // a pipe's ends are two open files
  }
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), -1);  // an empty pipe no longer waits
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(SetBlocking(-1, Blocking::kNonBlocking).message(),
            "fcntl O_NONBLOCK: Bad file descriptor");
}

// getrandom fails with ENOSYS in this process from now on, as on an old
// kernel or under a seccomp sandbox; false when filters are not allowed.
bool refuseGetrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every byte of odd lengths filled (a last partial word forgotten stays
// zero), nothing past the end touched, no two draws alike.
void expectFreshBytes() {
  for (const std::size_t size : {std::size_t{9}, std::size_t{15}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    std::vector<bool> everSet(size);
    std::set<std::vector<std::uint8_t>> draws;
    for (int i = 0; i < 32; ++i) {
      std::vector<std::uint8_t> buf(size + 8, 0);
      buf[size] = 0xab;
      RandomBytes(std::span(buf).first(size));
      EXPECT_EQ(buf[size], 0xab);
      for (std::size_t k = 0; k < size; ++k) everSet[k] = everSet[k] || buf[k] != 0;
      draws.insert(buf);
    }
    EXPECT_EQ(draws.size(), 32u);
    EXPECT_EQ(std::count(everSet.begin(), everSet.end(), false), 0);
  }
}

TEST(RandomBytes, FillsEveryByteFreshFromTheKernel) { expectFreshBytes(); }

TEST(RandomBytes, FallbackStillFillsEveryByteFreshAndDiffersAfterAFork) {
  testsupport::RunInChild([] {
    if (!refuseGetrandom()) GTEST_SKIP() << "no seccomp filters here";
    std::uint8_t probe;
    ASSERT_EQ(::syscall(SYS_getrandom, &probe, 1, 0), -1);
    ASSERT_EQ(errno, ENOSYS);
    expectFreshBytes();

    // The fallback's state is copied by fork: parent and child must still
    // draw different bytes.
    Pipe p = testsupport::NewPipe();
    std::array<std::uint8_t, 16> mine{}, theirs{};
    testsupport::RunInChild([&] {
      RandomBytes(theirs);
      EXPECT_EQ(::write(p.write.get(), theirs.data(), theirs.size()), 16);
    });
    p.write.reset();  // a child that wrote nothing gives the end of input
    RandomBytes(mine);
    ASSERT_EQ(::read(p.read.get(), theirs.data(), theirs.size()), 16);
    EXPECT_NE(mine, theirs);
  });
}

}  // namespace
}  // namespace base
