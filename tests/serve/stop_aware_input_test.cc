#include "vesh/serve/stop_aware_input.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/temp_dir.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/serve/internal/stop_signals.h"

namespace {

TEST(StopAwareFdInput, ReadsUntilEndOfInput) {
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  ASSERT_EQ(write(writeEnd.get(), "abc", 3), 3);
  writeEnd.reset();
  int hooks = 0;
  serve::StopAwareFdInput in(readEnd.get(), [&hooks] { ++hooks; });
  auto [all, err] = base::ReadAll(in);
  EXPECT_FALSE(err);
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(hooks, 2);  // once before the bytes, once before the end
}

TEST(StopAwareFdInput, ReadErrorNamesTheCall) {
  const auto [readEnd, writeEnd] = testsupport::NewPipe();
  serve::StopAwareFdInput in(writeEnd.get());  // a write end cannot be read
  char buf[8];
  const auto [n, err] = in.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "read: Bad file descriptor");
}

// With the stop watched, bytes that are there are read at once from any
// kind of descriptor, and each kind still ends where its input does.
TEST(StopAwareFdInput, ReadsEveryKindOfDescriptorWhileTheStopIsWatched) {
  const serve::internal::StopSignals stop;
  const std::string data(200000, 'd');
  testsupport::TempDir dir;
  dir.write("input", data);
  const base::UniqueFd file(::open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(devNull);
  base::Pipe piped = testsupport::NewPipe();
  std::jthread writer([&piped, &data] {
    (void)base::WriteAll(piped.write.get(), data, "write");
    piped.write.reset();
  });
  const struct {
    const char* name;
    int fd;
    std::string expected;
  } cases[] = {{"regular file", file.get(), data},
               {"character device", devNull.get(), ""},
               {"pipe filled while it is read", piped.read.get(), data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve::StopAwareFdInput in(c.fd);
    auto [all, err] = base::ReadAll(in);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(all == c.expected) << all.size() << " bytes";
  }
}

// A stop ends the input only once the ready bytes are read: they may finish
// the request in hand. The write end stays open, so only the stop ends it.
TEST(StopAwareFdInput, ReadyBytesComeBeforeAStop) {
  struct sigaction saved {};
  ::sigaction(SIGTERM, nullptr, &saved);
  {
    const serve::internal::StopSignals stop;
    const auto [readEnd, writeEnd] = testsupport::NewPipe();
    ASSERT_EQ(write(writeEnd.get(), "ready", 5), 5);
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(serve::internal::stopRequested());
    serve::StopAwareFdInput in(readEnd.get());
    auto [all, err] = base::ReadAll(in);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(all, "ready");
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, saved.sa_handler);
}

}  // namespace

namespace {

// A read that waits for bytes wakes when the request's token is requested
// from another thread (the watcher, at the deadline), and fails; bytes that
// are there still come first, and without the scope the token is not seen.
TEST(StopAwareFdInput, AReadStopWakesAWaitingRead) {
  const serve::internal::StopSignals signals;  // clears a signal of an earlier test
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  serve::StopAwareFdInput in(readEnd.get());
  std::stop_source source;
  char buf[8];
  {
    const serve::internal::ScopedReadStop scope(source.get_token());
    ASSERT_EQ(write(writeEnd.get(), "ab", 2), 2);
    auto [n, err] = in.Read(buf);
    EXPECT_EQ(std::string(buf, n), "ab");
    std::jthread stopper([&source] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      source.request_stop();
    });
    auto [none, stopped] = in.Read(buf);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(stopped.message(), "serve: request body read stopped");
    EXPECT_EQ(stopped.kind(), base::ErrorKind::kInterrupted);
  }
  ASSERT_EQ(write(writeEnd.get(), "c", 1), 1);
  auto [n, err] = in.Read(buf);  // the requested token is no longer in scope
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "c");
}

}  // namespace
