#include "vesh/runtime/logger/rotating_file.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vesh/runtime/logger/internal/rotated_files.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using internal::RotatingFileAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kMiB = 1024 * 1024;
// 2019-03-07T14:05:09.123Z
constexpr std::int64_t kMarch7 = 1551967509123;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

using testsupport::TempDir;

// A clock that stands still until the test moves it.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t millis) : millis_(millis) {}
  internal::Clock clock() {
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_.load()));
    };
  }
  void set(std::int64_t millis) { millis_ = millis; }

 private:
  std::atomic<std::int64_t> millis_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The decompressed bytes, or absent when the file is not one whole gzip stream.
std::optional<std::string> gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int errnum = Z_OK;
  gzerror(gz, &errnum);
  const bool whole = n == 0 && errnum == Z_OK && gzdirect(gz) == 0;
  gzclose(gz);
  if (!whole) return std::nullopt;
  return out;
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every rotated file's content (decompressed), oldest first, then the live file's.
std::string allContent(const fs::path& dir, const std::string& live) {
  std::string out;
  for (const auto& name : listDir(dir)) {
    if (name == live) continue;
    const fs::path p = dir / name;
    if (name.ends_with(".gz")) {
      const auto data = gunzip(p);
      EXPECT_TRUE(data.has_value()) << name << " is not a whole gzip stream";
      if (data) out += *data;
    } else {
      out += readFile(p);
    }
  }
  return out + readFile(dir / live);
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// A numbered line of exactly `size` bytes, newline included.
std::string entry(int n, std::size_t size) {
  std::string s = "entry " + std::to_string(n) + " ";
  s.resize(size - 1, 'x');
  return s + "\n";
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> make(std::int64_t maxBackups = 5, bool compress = true,
                                     FakeClock* clock = nullptr) {
    auto f = std::make_unique<RotatingFile>(RotatingFileOptions{.fileName = live().string(),
                                                                .maxSizeMB = 1,
                                                                .maxBackups = maxBackups,
                                                                .maxAgeDays = 30,
                                                                .compress = compress});
    if (clock != nullptr) RotatingFileAccess::setClock(*f, clock->clock());
    return f;
  }
  fs::path live() const { return dir_.path() / "plugin.log"; }
  const fs::path& dir() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(RotatingFileTest, RotatesOnlyWhenAnEntryWouldPassTheLimit) {
  FakeClock clock(kMarch7);
  auto f = make(5, true, &clock);
  ASSERT_FALSE(f->Write(std::string(kMiB - 10, 'a')));
  ASSERT_FALSE(f->Write(std::string(10, 'b')));  // exactly at the limit: same file
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin.log"));
  EXPECT_EQ(fs::file_size(live()), static_cast<std::uintmax_t>(kMiB));

  ASSERT_FALSE(f->Write("c"));  // one byte past: a new file first
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin-2019-03-07T14-05-09.123.log.gz", "plugin.log"));
  EXPECT_EQ(readFile(live()), "c");
  EXPECT_EQ(gunzip(dir() / "plugin-2019-03-07T14-05-09.123.log.gz"),
            std::string(kMiB - 10, 'a') + std::string(10, 'b'));
}

TEST_F(RotatingFileTest, RefusesAnEntryLongerThanTheLimit) {
  auto f = make();
  const auto err = f->Write(std::string(kMiB + 1, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_THAT(listDir(dir()), IsEmpty());  // not even the file was created

  ASSERT_FALSE(f->Write("small\n"));
  EXPECT_TRUE(f->Write(std::string(kMiB + 1, 'x')));
  ASSERT_FALSE(f->Write(std::string(kMiB, 'y')));  // exactly the limit fits a file alone
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_EQ(allContent(dir(), "plugin.log"), "small\n" + std::string(kMiB, 'y'));
}

TEST_F(RotatingFileTest, SettingsBelowOneTakeDefaultsAndHugeOnesDoNotOverflow) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  const std::string ancient = "plugin-1970-01-01T00-00-00.000.log";
  const struct {
    std::int64_t maxSizeMB, maxBackups, maxAgeDays;
    bool ancientKept;
  } cases[] = {
      {0, 0, 0, false},  // 20 MiB, 5 backups, 30 days
      {-3, -1, -1, false},
      {kHuge, kHuge, kHuge, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxSizeMB);
    TempDir d;
    const fs::path p = d.path() / "plugin.log";
    writeFile(d.path() / ancient, "ancient\n");
    RotatingFile f({.fileName = p.string(),
                    .maxSizeMB = c.maxSizeMB,
                    .maxBackups = c.maxBackups,
                    .maxAgeDays = c.maxAgeDays,
                    .compress = false});
    ASSERT_FALSE(f.Write(std::string(2 * kMiB, 'x')));  // more than 1 MiB, at most 20
    EXPECT_EQ(static_cast<bool>(f.Write(std::string(20 * kMiB + 1, 'x'))), c.maxSizeMB < 1);
    RotatingFileAccess::waitForCleanup(f);
    EXPECT_EQ(fs::exists(d.path() / ancient), c.ancientKept);
  }
}

TEST_F(RotatingFileTest, OpeningAnExistingFileAppendsOnlyBelowTheLimit) {
  const struct {
    std::int64_t existing, entry;
    bool rotates;
  } cases[] = {
      {0, 100, false},
      {kMiB - 101, 100, false},  // one byte below the limit
      {kMiB - 100, 100, true},   // reaching the limit rotates at opening
      {kMiB, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.entry);
    TempDir d;
    const fs::path p = d.path() / "plugin.log";
    writeFile(p, std::string(static_cast<std::size_t>(c.existing), 'o'));
    RotatingFile f({.fileName = p.string(), .maxSizeMB = 1, .compress = false});
    ASSERT_FALSE(f.Write(std::string(static_cast<std::size_t>(c.entry), 'n')));
    RotatingFileAccess::waitForCleanup(f);
    EXPECT_EQ(listDir(d.path()).size(), c.rotates ? 2u : 1u);
    EXPECT_EQ(fs::file_size(p),
              static_cast<std::uintmax_t>(c.rotates ? c.entry : c.existing + c.entry));
    EXPECT_EQ(allContent(d.path(), "plugin.log"),
              std::string(static_cast<std::size_t>(c.existing), 'o') +
                  std::string(static_cast<std::size_t>(c.entry), 'n'));
  }
}

TEST_F(RotatingFileTest, SevenRotationsLeaveTheFiveNewestCompressed) {
  // Ten 100,000-byte entries fill a file; 80 entries make eight files.
  constexpr int kEntries = 80;
  constexpr std::size_t kSize = 100000;
  auto f = make(5, true);  // the real clock
  std::string written;
  for (int i = 0; i < kEntries; ++i) {
    const std::string e = entry(i, kSize);
    ASSERT_FALSE(f->Write(e));
    written += e;
  }
  RotatingFileAccess::waitForCleanup(*f);

  const auto names = listDir(dir());
  ASSERT_EQ(names.size(), 6u);
  for (const auto& name : names) {
    if (name == "plugin.log") continue;
    EXPECT_TRUE(internal::parseRotatedName(internal::splitLogFileName(live().string()), name))
        << name;
    EXPECT_TRUE(name.ends_with(".log.gz")) << name;
  }
  // The two oldest files (entries 0-19) are gone; the rest is there once, whole, in order.
  EXPECT_EQ(allContent(dir(), "plugin.log"), written.substr(20 * kSize));
  if (std::system("gzip --version >/dev/null 2>&1") == 0) {
    for (const auto& name : names) {
      if (!name.ends_with(".gz")) continue;
      const std::string cmd = "gzip -t '" + (dir() / name).string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    }
  }
}

TEST_F(RotatingFileTest, CleanupDeletesByAgeAndLeavesLookAlikesAlone) {
  FakeClock clock(kMarch7 + 31 * kDay);
  const std::string old31 = "plugin-" + internal::formatStamp(kMarch7 - 1) + ".log";
  const std::string old30 = "plugin-" + internal::formatStamp(kMarch7 + kDay) + ".log";
  const std::string young = "plugin-" + internal::formatStamp(kMarch7 + 20 * kDay) + ".log.gz";
  const std::vector<std::string> lookAlikes = {
      "other-2019-03-20T14-05-09.123.log",       // another stem
      "plugin-2019-13-07T14-05-09.123.log",      // month 13
      "plugin-2019-02-29T14-05-09.123.log",      // no 29 February in 2019
      "plugin-2019-03-20T24-05-09.123.log",      // hour 24
      "plugin-2019-03-20T14-05-09.12.log",       // two-digit milliseconds
      "plugin-2019-03-20T14-05-09.123.txt",      // another extension
      "plugin-2019-03-20T14-05-09.123.log.bak",  // something after the extension
      "plugin-2019-3-20T14-05-09.1234.log",      // right length, wrong shape
  };
  writeFile(dir() / old31, "31 days old\n");
  writeFile(dir() / old30, "30 days old\n");
  writeFile(dir() / young, "not really gzip, but named so and never read\n");
  for (const auto& name : lookAlikes) writeFile(dir() / name, name);
  // A directory with a valid rotated name is not a rotated file either.
  fs::create_directory(dir() / ("plugin-" + internal::formatStamp(kMarch7 - kDay) + ".log"));

  auto f = make(5, true, &clock);
  ASSERT_FALSE(f->Write("opening\n"));
  RotatingFileAccess::waitForCleanup(*f);

  EXPECT_FALSE(fs::exists(dir() / old31));
  EXPECT_FALSE(fs::exists(dir() / old30));  // compressed: exactly 30 days is not too old
  EXPECT_EQ(gunzip(dir() / (old30 + ".gz")), "30 days old\n");
  EXPECT_TRUE(fs::exists(dir() / young));
  for (const auto& name : lookAlikes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(dir() / name), name);
    EXPECT_FALSE(fs::exists(dir() / (name + ".gz")));
  }
  EXPECT_TRUE(
      fs::is_directory(dir() / ("plugin-" + internal::formatStamp(kMarch7 - kDay) + ".log")));
}

TEST_F(RotatingFileTest, AFileAndItsGzipCountAsOneBackup) {
  const auto name = [](std::int64_t t) { return "plugin-" + internal::formatStamp(t) + ".log"; };
  // The newest backup exists in both forms, as an interrupted compression leaves it.
  writeFile(dir() / name(kMarch7 + 3000), "newest\n");
  writeFile(dir() / (name(kMarch7 + 3000) + ".gz"), "partial");
  writeFile(dir() / (name(kMarch7 + 2000) + ".gz"), "middle");
  writeFile(dir() / (name(kMarch7 + 1000) + ".gz"), "oldest");
  FakeClock clock(kMarch7 + kDay);
  auto f = make(2, true, &clock);
  ASSERT_FALSE(f->Write("x\n"));
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_THAT(listDir(dir()), ElementsAre(name(kMarch7 + 2000) + ".gz",
                                          name(kMarch7 + 3000) + ".gz", "plugin.log"));
  EXPECT_EQ(gunzip(dir() / (name(kMarch7 + 3000) + ".gz")), "newest\n");
}

TEST_F(RotatingFileTest, CreatesMissingDirectoriesAndTheFile) {
  const fs::path p = dir() / "a" / "b" / "plugin.log";
  RotatingFile f({.fileName = p.string(), .maxSizeMB = 1});
  ASSERT_FALSE(f.Write("first\n"));
  const mode_t mask = currentUmask();
  EXPECT_EQ(modeOf(dir() / "a"), 0744 & ~mask);
  EXPECT_EQ(modeOf(dir() / "a" / "b"), 0744 & ~mask);
  EXPECT_EQ(modeOf(p), 0644 & ~mask);
  EXPECT_EQ(readFile(p), "first\n");
}

TEST_F(RotatingFileTest, NewFileAndItsBackupKeepTheOldPermissionBits) {
  writeFile(live(), std::string(kMiB - 1, 'o'));
  ASSERT_EQ(::chmod(live().c_str(), 0604), 0);  // bits the umask would normally clear
  FakeClock clock(kMarch7);
  auto f = make(5, true, &clock);
  ASSERT_FALSE(f->Write("ab"));
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_EQ(modeOf(live()), 0604u);
  EXPECT_EQ(modeOf(dir() / "plugin-2019-03-07T14-05-09.123.log.gz"), 0604u);
  EXPECT_EQ(readFile(live()), "ab");
}

TEST_F(RotatingFileTest, NewFileAndItsBackupKeepTheOldOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  constexpr uid_t kUid = 65534;
  constexpr gid_t kGid = 65533;
  writeFile(live(), std::string(kMiB - 1, 'o'));
  ASSERT_EQ(::chown(live().c_str(), kUid, kGid), 0);
  FakeClock clock(kMarch7);
  auto f = make(5, true, &clock);
  ASSERT_FALSE(f->Write("ab"));
  RotatingFileAccess::waitForCleanup(*f);
  for (const fs::path& p : {live(), dir() / "plugin-2019-03-07T14-05-09.123.log.gz"}) {
    SCOPED_TRACE(p.string());
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
  }
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondNeverOverwrite) {
  // A backup from an earlier run already holds the stamp, in compressed form.
  writeFile(dir() / "plugin-2019-03-07T14-05-09.123.log.gz", "earlier run");
  FakeClock clock(kMarch7);
  auto f = make(100, false, &clock);
  const std::size_t half = kMiB / 2 + 1;  // every entry needs a file of its own
  std::string written;
  for (int i = 0; i < 4; ++i) {
    const std::string e = entry(i, half);
    ASSERT_FALSE(f->Write(e));
    written += e;
  }
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin-2019-03-07T14-05-09.123.log.gz",
                                          "plugin-2019-03-07T14-05-09.124.log",
                                          "plugin-2019-03-07T14-05-09.125.log",
                                          "plugin-2019-03-07T14-05-09.126.log", "plugin.log"));
  EXPECT_EQ(readFile(dir() / "plugin-2019-03-07T14-05-09.123.log.gz"), "earlier run");
  std::string content;
  for (const char* ms : {"124", "125", "126"}) {
    content += readFile(dir() / ("plugin-2019-03-07T14-05-09." + std::string(ms) + ".log"));
  }
  EXPECT_EQ(content + readFile(live()), written);
}

TEST_F(RotatingFileTest, CloseThenWriteAppendsToTheSameFile) {
  auto f = make();
  ASSERT_FALSE(f->Write("one\n"));
  ASSERT_FALSE(f->Close());
  ASSERT_FALSE(f->Close());  // closing a closed writer is harmless
  ASSERT_FALSE(f->Write("two\n"));
  RotatingFileAccess::waitForCleanup(*f);
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin.log"));
  EXPECT_EQ(readFile(live()), "one\ntwo\n");
}

// Run as an unprivileged user: root may open a read-only file for writing.
TEST_F(RotatingFileTest, AnUnopenableFileIsMovedAsideForOneTheOwnerCanWrite) {
  writeFile(live(), "kept\n");
  ASSERT_EQ(::chmod(live().c_str(), 0444), 0);
  testsupport::RunUnprivileged({dir()}, [&] {
    FakeClock clock(kMarch7);
    {
      auto f = make(5, false, &clock);
      ASSERT_FALSE(f->Write("new\n"));
      RotatingFileAccess::waitForCleanup(*f);
    }
    EXPECT_EQ(readFile(dir() / "plugin-2019-03-07T14-05-09.123.log"), "kept\n");
    EXPECT_EQ(modeOf(dir() / "plugin-2019-03-07T14-05-09.123.log"), 0444u);
    // The other bits stay; the owner may write, so the next opening appends
    // instead of moving the file aside again.
    EXPECT_EQ(modeOf(live()), 0644u);
    clock.set(kMarch7 + 1000);
    auto again = make(5, false, &clock);
    ASSERT_FALSE(again->Write("again\n"));
    RotatingFileAccess::waitForCleanup(*again);
    EXPECT_THAT(listDir(dir()), ElementsAre("plugin-2019-03-07T14-05-09.123.log", "plugin.log"));
    EXPECT_EQ(readFile(live()), "new\nagain\n");
  });
}

// A 64 KiB file system on `dir` for one test, unmounted however the test ends.
// Only root may mount one.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path& dir) : dir_(dir) {
    fs::create_directory(dir_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// Compares long texts, showing where they part instead of all of them.
void expectSameBytes(const std::string& got, const std::string& want) {
  if (got == want) return;
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  const std::size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << got.size() << " bytes, " << want.size() << " expected; they part at " << at
                << ":\n  got:  " << ::testing::PrintToString(got.substr(from, 80))
                << "\n  want: " << ::testing::PrintToString(want.substr(from, 80));
}

// Writes 1000-byte entries until the writer reports a failure (space ran out
// in the middle of one), then lets `makeRoom` give space back and writes on.
// Every entry reported written must be in the file, whole and in order, and
// nothing of the failed one: the next entry must not be glued to a part of it.
void expectOnlyWholeEntriesAroundAFullDisk(const fs::path& path,
                                           const std::function<void()>& makeRoom) {
  RotatingFile f({.fileName = path.string(), .maxSizeMB = 1, .compress = false});
  std::string written;
  int n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 1000) << "the space never ran out";
    const std::string e = entry(n, 1000);
    if (f.Write(e)) break;
    written += e;
  }
  expectSameBytes(readFile(path), written);
  makeRoom();
  for (int i = n + 1; i <= n + 3; ++i) {
    const std::string e = entry(i, 1000);
    ASSERT_FALSE(f.Write(e));
    written += e;
  }
  expectSameBytes(readFile(path), written);
}

TEST_F(RotatingFileTest, AFullDiskLeavesOnlyWholeEntries) {
  SmallTmpfs disk(dir() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a 64 KiB tmpfs";
  const fs::path ballast = dir() / "small" / "ballast";
  writeFile(ballast, std::string(16 * 1024, 'b'));
  expectOnlyWholeEntriesAroundAFullDisk(dir() / "small" / "plugin.log",
                                        [&] { fs::remove(ballast); });
}

// The same fault for any user: a file size limit cuts a write short as a
// full disk does.
TEST_F(RotatingFileTest, AFileSizeLimitLeavesOnlyWholeEntries) {
  testsupport::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{20500, limit.rlim_max};  // in the middle of entry 20
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    expectOnlyWholeEntriesAroundAFullDisk(live(), [&] { ::setrlimit(RLIMIT_FSIZE, &limit); });
  });
}

TEST_F(RotatingFileTest, ADirectoryInPlaceOfTheFileIsAnErrorAndStaysPut) {
  fs::create_directory(live());
  auto f = make();
  EXPECT_TRUE(f->Write("x\n"));
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin.log"));
  EXPECT_TRUE(fs::is_directory(live()));
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseAndSplitNothing) {
  constexpr int kThreads = 4;
  constexpr int kLines = 15000;
  auto f = make(1000, true);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(50 + (i * 37 + t) % 200), 'a' + t);
        ASSERT_FALSE(f->Write(line + "\n"));
      }
    });
  }
  threads.clear();
  RotatingFileAccess::waitForCleanup(*f);

  EXPECT_GT(listDir(dir()).size(), 5u) << "expected many rotations";
  std::map<std::string, int> seen;
  std::istringstream all(allContent(dir(), "plugin.log"));
  for (std::string line; std::getline(all, line);) ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " ";
      line.append(static_cast<std::size_t>(50 + (i * 37 + t) % 200), 'a' + t);
      ASSERT_EQ(seen[line], 1) << line;
    }
  }
}

// Two loggers configured with one file: one writer moved the file aside and
// its clean-up compressed and deleted it while the other still appended to
// it. Writers on one path, however it is spelled, share the file.
TEST_F(RotatingFileTest, TwoWritersOnOnePathLoseNothing) {
  fs::create_directory(dir() / "sub");
  FakeClock clock(kMarch7);
  auto a = make(100, true, &clock);
  RotatingFile b(RotatingFileOptions{.fileName = (dir() / "sub" / ".." / "plugin.log").string(),
                                     .maxSizeMB = 1,
                                     .maxBackups = 100,
                                     .compress = true});
  RotatingFileAccess::setClock(b, clock.clock());
  std::string written;
  const auto write = [&](RotatingFile& f, const std::string& e) {
    ASSERT_FALSE(f.Write(e));
    written += e;
  };
  write(*a, entry(0, 100));
  write(b, entry(1, 100));
  write(*a, entry(2, kMiB - 150));
  write(*a, entry(3, 100));  // by now the file has been moved aside
  RotatingFileAccess::waitForCleanup(*a);
  RotatingFileAccess::waitForCleanup(b);
  write(b, entry(4, 100));
  write(*a, entry(5, 100));
  RotatingFileAccess::waitForCleanup(*a);
  RotatingFileAccess::waitForCleanup(b);
  fs::remove(dir() / "sub");
  expectSameBytes(allContent(dir(), "plugin.log"), written);
}

// A logger's Update makes its new writer while the old one still exists: the
// settings given last must apply to the shared file.
TEST_F(RotatingFileTest, WritersOnOnePathFollowTheLatestSettings) {
  RotatingFile first({.fileName = live().string(), .maxSizeMB = 1, .compress = false});
  ASSERT_FALSE(first.Write(entry(0, kMiB / 2)));
  RotatingFile second({.fileName = live().string(), .maxSizeMB = 2, .compress = false});
  ASSERT_FALSE(first.Write(entry(1, kMiB / 2 + kMiB / 4)));
  ASSERT_FALSE(second.Write(entry(2, kMiB / 4)));
  RotatingFileAccess::waitForCleanup(first);
  EXPECT_THAT(listDir(dir()), ElementsAre("plugin.log"));
  EXPECT_EQ(fs::file_size(live()), static_cast<std::uintmax_t>(3 * kMiB / 2));
}

TEST_F(RotatingFileTest, DestroyingTheWriterDuringCleanupLeavesNoDamagedFile) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir d;
    const fs::path p = d.path() / "plugin.log";
    std::string written;
    {
      RotatingFile f({.fileName = p.string(), .maxSizeMB = 1, .maxBackups = 100});
      for (int i = 0; i < 4; ++i) {
        written += entry(i, kMiB / 2 + 1);
        ASSERT_FALSE(f.Write(entry(i, kMiB / 2 + 1)));
      }
    }  // destroyed while compressing, most likely
    for (const auto& name : listDir(d.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(allContent(d.path(), "plugin.log"), written);
  }
}

TEST(RotatingFileDeathTest, ExitWithACleanupRunningDoesNotCrash) {
  TempDir d;
  const fs::path p = d.path() / "plugin.log";
  EXPECT_EXIT(
      {
        // Never destroyed, as a writer owned by the process-wide registry.
        auto* f = new RotatingFile({.fileName = p.string(), .maxSizeMB = 1, .maxBackups = 100});
        for (int i = 0; i < 6; ++i) (void)f->Write(entry(i, kMiB / 2 + 1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process that ends while its writer compresses a rotated file: the
// clean-up is stopped and joined at exit, so the half-written .gz.tmp is
// deleted and the rotated file stays whole for the next run to compress.
TEST(RotatingFileDeathTest, ExitWhileCompressingLeavesNoTemporaryFile) {
  TempDir d;
  const fs::path p = d.path() / "plugin.log";
  // Bytes that deflate slowly, so that the compression is caught under way.
  std::string noise(8 * kMiB - 1, '\0');
  std::uint64_t x = 88172645463325252u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  noise += '\n';
  EXPECT_EXIT(
      {
        // Never destroyed, as a writer owned by the process-wide registry.
        auto* f = new RotatingFile({.fileName = p.string(), .maxSizeMB = 8, .maxBackups = 100});
        if (f->Write(noise) || f->Write("second\n")) std::_Exit(2);  // the second rotates
        for (int waited = 0; waited < 10000; ++waited) {
          for (const auto& name : listDir(d.path())) {
            if (name.ends_with(".gz.tmp")) std::exit(0);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::_Exit(3);  // never saw the compression under way
      },
      ::testing::ExitedWithCode(0), "");
  for (const auto& name : listDir(d.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(allContent(d.path(), "plugin.log"), noise + "second\n");
}

TEST(RotatedName, StampsRoundTripAndRejectInvalidTimes) {
  EXPECT_EQ(internal::formatStamp(kMarch7), "2019-03-07T14-05-09.123");
  EXPECT_EQ(internal::formatStamp(0), "1970-01-01T00-00-00.000");
  EXPECT_EQ(internal::parseStamp("2019-03-07T14-05-09.123"), kMarch7);
  EXPECT_EQ(internal::parseStamp("2020-02-29T23-59-59.999"),
            internal::parseStamp("2020-03-01T00-00-00.000").value() - 1);
  for (const char* bad :
       {"2019-03-07T14-05-09.12", "2019-03-07 14-05-09.123", "2019-00-07T14-05-09.123",
        "2019-03-32T14-05-09.123", "2019-03-07T14-60-09.123", "2019-03-07T14-05-60.123",
        "2019-03-07T14-05-09.12a", "+019-03-07T14-05-09.123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::parseStamp(bad));
  }
}

TEST(RotatedName, SplitsThePathLikeTheRotatedNamesNeed) {
  const struct {
    const char *path, *dir, *stem, *ext;
  } cases[] = {
      {"/var/log/plugin.log", "/var/log", "plugin", ".log"},
      {"plugin.log", "", "plugin", ".log"},
      {"/plugin", "/", "plugin", ""},
      {"logs/a.tar.gz", "logs", "a.tar", ".gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto n = internal::splitLogFileName(c.path);
    EXPECT_EQ(n.dir, c.dir);
    EXPECT_EQ(n.stem, c.stem);
    EXPECT_EQ(n.ext, c.ext);
  }
}

}  // namespace
}  // namespace logger
