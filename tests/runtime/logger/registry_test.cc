/*
 * Drives the process-wide logger registry through Create, Update, Get and GetViaName, checking
 * which logger comes back, what configuration it stores and where its entries go. The tests reach
 * stored state through impl, which casts the public Log to its implementation. They judge effects
 * on files from outside the logger: readFile shows what arrived on disk, and isOpen shows whether
 * the process still holds the descriptor. A file is opened only by the first entry, so a test can
 * inspect a file logger, or swap its writer, without leaving a file behind.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/std_redirect.h"
#include "support/temp_dir.h"
#include "vesh/base/path.h"
#include "vesh/base/stream.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/logger/rotating_file.h"
#include "vesh/runtime/util/util.h"

namespace logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The registry lives for the process and only grows, so each test registers
// loggers under names of its own.

using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so a check that text is absent also
// passes when the file is missing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether this process holds a descriptor open on `path`.
bool isOpen(const std::string& path) {
  // The links under /proc/self/fd show resolved paths, so the path is resolved before comparing.
  // canonical throws if the file does not exist, so call this only once an entry has created it.
  const auto target = std::filesystem::canonical(path);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor whose link cannot be read gives an empty path, which
    // matches nothing, instead of an exception that ends the scan.
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == target) return true;
  }
  return false;
}

// Sizes, ages, level and filler stay unset, leaving them to Create.
Config fileConfig(std::string name, std::string fileName) {
  Config c;
  c.Name = std::move(name);
  c.FileName = std::move(fileName);
  c.Destination = FILE;
  return c;
}

// Casting to a reference throws std::bad_cast on a Log of another type, where a pointer cast would
// give null.
loggerImpl& impl(Log* log) { return dynamic_cast<loggerImpl&>(*log); }

TEST(Registry, DiscardLoggerExistsFromStartUp) {
  Log& discard = GetViaName("Discard-Logger");
  discard.Fatal("t", "code", "dropped");  // formatted, then dropped
  EXPECT_EQ(impl(&discard).config().Destination, DISCARD);
  EXPECT_EQ(discard.GetWriter()->Close(), base::Error());  // a nopCloser: close does nothing

  Config same;
  same.Name = "Discard-Logger";
  auto [again, err] = Create(same);
  EXPECT_EQ(again, &discard);
  // The message names the file the rejected request would have used, with the default name filled
  // in, although the existing logger discards everything.
  EXPECT_EQ(err.message(),
            "LoggerAlreadyInitialized for name :: Discard-Logger and File :: " +
                base::Join({util::InvocationPath(), util::ProcessName() + "-Discard-Logger.log"}));
}

TEST(Registry, SecondCreateReturnsTheFirstLoggerUnchanged) {
  Config first;
  first.Name = "dup test";
  first.Destination = DISCARD;
  first.LogLevel = WARN;
  auto [a, errA] = Create(first);
  ASSERT_FALSE(errA);
  const auto writer = a->GetWriter();

  // Differs from the first request in destination and level, so either one leaking into the
  // existing logger would show below.
  Config second = fileConfig("dup test", "/nonexistent/dup.log");
  second.LogLevel = TRACE;
  auto [b, errB] = Create(second);
  EXPECT_EQ(b, a);
  EXPECT_EQ(errB.message(),
            "LoggerAlreadyInitialized for name :: dup test and File :: /nonexistent/dup.log");
  EXPECT_EQ(a->LogLevel(), WARN);
  EXPECT_EQ(a->GetWriter(), writer);
  EXPECT_EQ(impl(a).config().Destination, DISCARD);
}

TEST(Registry, UpdateOfAnUnknownNameRegisters) {
  Config c;
  c.Name = "update-new";
  c.Destination = DISCARD;
  auto [log, err] = Update(c);
  EXPECT_FALSE(err);
  EXPECT_EQ(&GetViaName("update-new"), log);
  EXPECT_EQ(impl(log).config().Filler, "-");  // registered as Create does
}

TEST(Registry, UpdateFromFileToStderrClosesTheFile) {
  TempDir dir;
  const std::string path = dir.file("update.log");
  Config c = fileConfig("update-file", path);
  c.Filler = "first-filler";
  auto [log, err] = Create(c);
  ASSERT_FALSE(err);
  // Taken before the update, to be compared with the value after it.
  const std::string host = impl(log).hostName();
  log->Info("t", "to the file");
  EXPECT_TRUE(isOpen(path));

  // FileName stays empty here, so finding it empty afterwards shows that the old path was not
  // merged into the new configuration.
  Config next;
  next.Name = "update-file";
  next.Filler = "other-filler";
  next.Destination = STDERR;
  next.ServiceName = "svc";
  testsupport::CapturedFd capture(STDERR_FILENO);
  auto [same, noErr] = Update(next);
  EXPECT_EQ(same, log);
  EXPECT_FALSE(noErr);
  EXPECT_FALSE(isOpen(path));
  log->Info("t", "to stderr");
  const std::string err2 = capture.Text();
  EXPECT_THAT(readFile(path), HasSubstr("INFO   to the file\n"));
  EXPECT_THAT(readFile(path), Not(HasSubstr("to stderr")));
  EXPECT_THAT(err2, HasSubstr(" svc t "));
  EXPECT_THAT(err2, HasSubstr("INFO   to stderr\n"));
  // The whole configuration was replaced; the host name was not looked up again.
  EXPECT_EQ(impl(log).config().FileName, "");
  EXPECT_EQ(impl(log).config().Filler, "other-filler");
  EXPECT_EQ(impl(log).hostName(), host);
}

TEST(Registry, SetWriterOnAFileLoggerClosesTheFileButNeverTheGivenStream) {
  TempDir dir;
  const std::string path = dir.file("setwriter.log");
  auto [log, err] = Create(fileConfig("setwriter", path));
  ASSERT_FALSE(err);
  log->Info("t", "to the file");
  EXPECT_TRUE(isOpen(path));

  // The test keeps its own reference, so the stream can still be read after the logger has let go
  // of it.
  auto given = std::make_shared<base::StringOutputStream>();
  log->SetWriter(given);
  EXPECT_FALSE(isOpen(path));
  log->Info("t", "to the stream");
  // The close reports success without reaching the stream, which the next entry still finds open.
  EXPECT_FALSE(log->GetWriter()->Close());
  EXPECT_FALSE(given->closed());
  log->Info("t", "still there");
  EXPECT_THAT(given->data(), HasSubstr("to the stream\n"));
  EXPECT_THAT(given->data(), HasSubstr("still there\n"));
  EXPECT_THAT(readFile(path), Not(HasSubstr("to the stream")));
  EXPECT_EQ(impl(log).config().Destination, FILE);  // the configuration is untouched

  log->SetWriter(nullptr);  // discards from now on
  log->Info("t", "gone");
  EXPECT_THAT(given->data(), Not(HasSubstr("gone")));
}

TEST(Registry, ClosingAFileWriterReopensOnTheNextEntry) {
  TempDir dir;
  const std::string path = dir.file("reopen.log");
  auto [log, err] = Create(fileConfig("reopen", path));
  ASSERT_FALSE(err);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing opened before the first entry
  log->Info("t", "one");
  // Close releases the descriptor but leaves the writer usable: the next entry opens the file
  // again and appends, so "one" survives beside "two".
  EXPECT_FALSE(log->GetWriter()->Close());
  EXPECT_FALSE(isOpen(path));
  log->Info("t", "two");
  const std::string text = readFile(path);
  EXPECT_THAT(text, HasSubstr("one\n"));
  EXPECT_THAT(text, HasSubstr("two\n"));
}

TEST(Registry, WrittenLoggerHoldsItsStoredDefaults) {
  Config zero;
  zero.Name = "defaults";
  auto [log, err] = Create(zero);
  ASSERT_FALSE(err);
  auto out = std::make_shared<base::StringOutputStream>();
  log->SetWriter(out);  // no log file needed
  log->Info("t", "x");
  const Config& c = impl(log).config();
  EXPECT_EQ(c.ServiceName, util::ProcessName());
  EXPECT_EQ(c.Filler, "-");
  EXPECT_EQ(c.Destination, FILE);
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_EQ(c.FileName,
            base::Join({util::InvocationPath(), util::ProcessName() + "-defaults.log"}));
  // Level and call depth keep their zero values; no other default replaces them.
  EXPECT_EQ(c.LogLevel, LogLevel());
  EXPECT_EQ(c.CallDepth, 0);
}

TEST(Registry, GetCreatesTheDefaultProcessLogger) {
  Log& log = Get();
  EXPECT_EQ(&GetViaName(""), &log);
  EXPECT_EQ(&GetViaName(util::ProcessName()), &log);
  // Only inspected, never written: its file would land beside the test binary.
  EXPECT_NE(dynamic_cast<RotatingFile*>(log.GetWriter().get()), nullptr);
  const Config& c = impl(&log).config();
  EXPECT_EQ(c.Name, util::ProcessName());
  // The default logger's file carries the process name alone, while a logger named "defaults" gets
  // "-defaults" before the extension.
  EXPECT_EQ(c.FileName, base::Join({util::InvocationPath(), util::ProcessName() + ".log"}));
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(log.LogLevel(), INFO);
}

TEST(Registry, GetViaNameOfAnUnknownNameThrows) {
  // Caught by hand because the message is checked too; an exception of another type escapes and
  // fails the test.
  try {
    GetViaName("no such logger");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: no such logger does not exist");
  }
}

}  // namespace
}  // namespace logger
