// Entries from several threads at once. The ThreadSanitizer build runs these
// too: a race on the entry path fails it even where the bytes come out right.
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/std_redirect.h"
#include "support/temp_dir.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"

namespace logger {
namespace {

using ::testing::HasSubstr;

constexpr int kThreads = 8;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs `entries(threadIndex)` on kThreads threads released together.
template <typename F>
void onThreads(F entries) {
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      entries(t);
    });
  }
}

// The service name is derived from the process name; the first entries of a
// fresh logger must not race to store it.
TEST(ThreadedEntries, FirstEntriesOfAFreshLogger) {
  Config c;
  c.Name = "threads-first";
  c.Destination = STDERR;
  testsupport::CapturedFd err(STDERR_FILENO);
  auto [log, createErr] = Create(c);
  ASSERT_FALSE(createErr);
  onThreads([log = log](int t) { log->Info("tx", "first of %d", {t}); });
  const auto got = lines(err.Text());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  for (const std::string& l : got) {
    EXPECT_THAT(l, HasSubstr(" " + util::ProcessName() + " tx "));
  }
}

// An entry longer than a pipe takes in one write(2) (4,096 bytes are atomic)
// goes out in several calls; another thread's entry must not land between them.
TEST(ThreadedEntries, LongEntriesNeverInterleave) {
  constexpr int kEntries = 60;
  constexpr std::size_t kLength = 8000;
  const auto text = [](int t) {
    return "t" + std::to_string(t) + " " + std::string(kLength, static_cast<char>('a' + t));
  };
  testsupport::TempDir dir;
  const std::string file = dir.file("threads.log");
  const struct {
    const char* name;
    Destination destination;
  } cases[] = {{"threads-pipe", STDERR}, {"threads-file", FILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Name = c.name;
    config.FileName = file;
    config.Destination = c.destination;
    std::string written;
    {
      testsupport::CapturedFd err(STDERR_FILENO);  // a pipe
      auto [log, createErr] = Create(config);
      ASSERT_FALSE(createErr);
      onThreads([&, log = log](int t) {
        for (int i = 0; i < kEntries; ++i) log->Info("tx", "%s", {text(t)});
      });
      written = c.destination == STDERR ? err.Text() : readFile(file);
    }
    std::map<int, int> perThread;
    for (const std::string& l : lines(written)) {
      const std::size_t at = l.find("INFO   t");
      ASSERT_NE(at, std::string::npos) << l.substr(0, 200);
      const int t = l[at + 8] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 200);
      ASSERT_TRUE(l.compare(at + 7, std::string::npos, text(t)) == 0)
          << "entry of thread " << t << " broken: " << l.substr(0, 200);
      ++perThread[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kEntries) << "thread " << t;
  }
}

}  // namespace
}  // namespace logger
