// Entries from several threads at once. The ThreadSanitizer build runs these
// too: a race on the entry path fails it even where the bytes come out right.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <latch>
#include <map>
#include <set>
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

// Makes `argv0` this process's argument 0 for one scope, so that the process
// logger is a fresh one (named after it, writing beside it), then hands back
// the arguments the process had.
class ScopedProcessName {
 public:
  explicit ScopedProcessName(const std::string& argv0) : saved_(util::Arguments()) {
    const char* argv[] = {argv0.c_str(), nullptr};
    util::SetArguments(1, argv);
  }
  ~ScopedProcessName() {
    std::vector<const char*> argv;
    for (const std::string& a : saved_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    util::SetArguments(static_cast<int>(saved_.size()), argv.data());
  }
  ScopedProcessName(const ScopedProcessName&) = delete;
  ScopedProcessName& operator=(const ScopedProcessName&) = delete;

 private:
  const std::vector<std::string> saved_;
};

// Closes the log file of the logger named `name` (and lets its clean-up
// thread go) by pointing the logger at nothing.
void discardFrom(const std::string& name) {
  Config c;
  c.Name = name;
  c.Destination = DISCARD;
  (void)Update(c);
}

// The first entries of a program that logs from threads at once: each
// thread's first Get() raced to create the process logger, so that one
// thread used a logger already destroyed (a crash in some rounds) or lost
// its entries to a logger the registry never kept.
TEST(ThreadedRegistry, FirstEntriesThroughGetFromEightThreads) {
  constexpr int kRounds = 40;
  constexpr int kEntries = 20;
  testsupport::TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "first-use-" + std::to_string(round);
    std::vector<Log*> found(kThreads);
    {
      ScopedProcessName process(dir.file(name));
      onThreads([&](int t) {
        found[t] = &Get();
        for (int i = 0; i < kEntries; ++i) Get().Info("tx", "thread %d entry %d", {t, i});
      });
      EXPECT_EQ(std::set<Log*>(found.begin(), found.end()), std::set<Log*>{&GetViaName(name)});
      discardFrom(name);
    }
    std::map<std::string, int> entries;
    for (const std::string& l : lines(readFile(dir.file(name + ".log")))) {
      ++entries[l.substr(l.find("INFO   ") + 7)];
    }
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEntries));
    for (const auto& [text, count] : entries) EXPECT_EQ(count, 1) << text;
  }
}

// Creation, reconfiguration, lookups and entries of one logger, all at once,
// with the process logger's first use among them. Every thread must get the
// one logger the registry keeps, at most one Create may register it, and no
// entry may be lost while Update replaces the configuration and the writer
// under the entries (the ThreadSanitizer build checks that it does so without
// a race).
TEST(ThreadedRegistry, CreateUpdateLookupAndEntriesAtOnce) {
  constexpr int kCalls = 30;
  testsupport::TempDir dir;
  const std::string name = "mixed";
  const std::string file = dir.file(name + ".log");
  std::vector<std::vector<Log*>> found(kThreads);
  std::atomic<int> registered = 0;
  std::atomic<int> entries = 0;
  {
    ScopedProcessName process(dir.file(name));
    onThreads([&](int t) {
      for (int i = 0; i < kCalls; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            auto [log, err] = Create(Config{});  // the process logger
            if (!err) ++registered;
            found[t].push_back(log);
            break;
          }
          case 1: {
            Config c;  // the same file as the default, by its own name
            c.Name = name;
            c.FileName = file;
            c.ServiceName = "svc-" + std::to_string(t);
            c.LogLevel = i % 2 == 0 ? INFO : DEBUG;
            found[t].push_back(Update(c).value);
            break;
          }
          case 2:
            found[t].push_back(&GetViaName(""));
            found[t].back()->Debug("tx", "thread %d call %d", {t, i});  // written or not
            break;
          default:
            found[t].push_back(&Get());
            found[t].back()->Info("tx", "thread %d call %d", {t, i});
            ++entries;
        }
      }
    });
    Log& log = GetViaName(name);
    for (const auto& calls : found) {
      for (Log* l : calls) ASSERT_EQ(l, &log);
    }
    EXPECT_LE(registered.load(), 1);
    discardFrom(name);
  }
  int written = 0;
  for (const std::string& l : lines(readFile(file))) {
    ASSERT_NE(l.find(" tx "), std::string::npos) << l;
    if (l.find("INFO   thread ") != std::string::npos) ++written;
  }
  EXPECT_EQ(written, entries.load());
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
