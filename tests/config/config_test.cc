/*
 * Exercises the loading of the plugin configuration: environment variables are bound first, a JSON
 * document is decoded on top of them, and the resulting record is cached for the whole process.
 * The tests either put a fake in readFileFunc or let the real reader work on files in a temporary
 * directory, then compare the returned record and error, the cached record and the exact log
 * entries. The cache, the reader, the environment and the logger are shared by the process, so the
 * fixture and the scoped helpers put them back after each test. A successful load answers later
 * ones from the cache, so a test that loads several good documents must reset it in between.
 */
#include "vesh/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/scoped_env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/config/internal/testing.h"
#include "vesh/runtime/logger/logger.h"

namespace config {
namespace {

using ::testing::HasSubstr;

// Both names under which each numeric field can be set; the one with the VP_ prefix wins when both
// are present. A name left out here would let a value from the calling shell reach tests that
// expect 0.
constexpr const char* kEnvNames[] = {"VP_JV_MAX_FILE_SIZE", "JV_MAX_FILE_SIZE",
                                     "VP_JV_OLD_FILES_TO_KEEP", "JV_OLD_FILES_TO_KEEP"};

// One logged entry: its level name without padding and its text, which for
// ERROR entries starts with the code.
struct Entry {
  std::string level, text;
  // Lets whole vectors be compared with EXPECT_EQ, so a missing, extra or reordered entry fails a
  // test just as a wrong text does.
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.level << ": " << testing::PrintToString(e.text);
  }
};

// Splits logged lines ("... vesh-plugin config.cc:12: ERROR  Config-Error ...")
// into entries. Every line must carry the loader's transaction identifier.
std::vector<Entry> entries(const std::string& log) {
  std::vector<Entry> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a line end runs to the end of the log; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    EXPECT_THAT(line, HasSubstr(" vesh-plugin "));
    // Each level is padded to six characters and followed by one more space, so the marker for an
    // error is ": ERROR" and two spaces. A line of another level still has its identifier checked
    // but yields no entry.
    for (const char* level : {"DEBUG ", "ERROR ", "INFO  "}) {
      const std::string marker = std::string(": ") + level + " ";
      if (const std::size_t at = line.find(marker); at != std::string::npos) {
        std::string name(level);
        // Cuts the padding: in "INFO  " the last character that is not a space is at 3, so erasing
        // from 4 leaves "INFO".
        name.erase(name.find_last_not_of(' ') + 1);
        out.push_back({name, line.substr(at + marker.size())});
        // At most one entry per line, even when the message text happens to contain another
        // marker.
        break;
      }
    }
  }
  return out;
}

// Swaps the file reader for the test and puts the real one back afterwards.
class ScopedReadFile {
 public:
  // std::exchange installs the fake and hands back the previous reader in one step, so nested
  // guards unwind in reverse order.
  explicit ScopedReadFile(ReadFileFunc fake)
      : saved_(std::exchange(readFileFunc, std::move(fake))) {}
  ~ScopedReadFile() { readFileFunc = std::move(saved_); }
  // A copy would put the saved reader back a second time, possibly while another fake is in use.
  ScopedReadFile(const ScopedReadFile&) = delete;
  ScopedReadFile& operator=(const ScopedReadFile&) = delete;

 private:
  ReadFileFunc saved_;
};

// Ignores the path. The returned function owns its text and copies it into each result, so it can
// be called repeatedly and outlives the argument.
ReadFileFunc contentsReader(std::string contents) {
  return [contents = std::move(contents)](const std::string&) {
    return base::Result<std::string>{contents, {}};
  };
}

// Starts every test with no cached configuration, none of the loader's
// variables set, and the process logger at `level` writing into a recorder;
// restores all of it afterwards.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    // Goes through env_, which remembers the value each variable had before the test.
    for (const char* name : kEnvNames) env_.Unset(name);
    setLogger(logger::DEBUG);
  }
  void TearDown() override {
    resetConfigForTesting();
    logger::Update(consoleConfig(logger::INFO));  // also drops the recorder
  }

  static logger::Config consoleConfig(logger::LogLevel level) {
    logger::Config c;
    c.LogLevel = level;
    c.Destination = logger::STDERR;
    return c;
  }
  // Update first: it reopens the output, which would drop the recorder.
  void setLogger(logger::LogLevel level) {
    logger::Update(consoleConfig(level));
    // A new recorder for each call, so calling this again forgets what was logged so far and
    // logged() covers just the load that follows.
    log_ = std::make_shared<base::StringOutputStream>();
    logger::Get().SetWriter(log_);
  }
  std::vector<Entry> logged() const { return entries(log_->data()); }

  // Destroyed after TearDown has run, so the caller's variables return once the cached record has
  // already been dropped.
  ScopedEnv env_;
  std::shared_ptr<base::StringOutputStream> log_;
};

Entry debugLooking(std::string_view path) {
  return {"DEBUG", "Looking for JSON config file (" + std::string(path) + ")"};
}
Entry debugRead(std::string_view path) {
  return {"DEBUG",
          "Configuration has been read from JSON (" + std::string(path) + ") successfully"};
}
Entry errorRead(std::string_view path, std::string_view err) {
  return {"ERROR", "Config-Error Reading configuration from JSON (" + std::string(path) +
                       ") failed: " + std::string(err)};
}
Entry errorEnv(std::string_view err) {
  return {"ERROR", "Config-Error Reading env variables failed: " + std::string(err)};
}

// Each row is one successful load. Member names match without regard to case, but "log_Level" is
// another name and is ignored. A level that is present but not recognised, including a number or
// null, becomes INFO, while an absent one stays at logger::LogLevel(). Of duplicate members the
// last wins, so 1 followed by 4 gives 4, and whatever follows the first JSON value is not looked
// at.
TEST_F(ConfigTest, LoadsRecordFromDocument) {
  const struct {
    std::string_view doc;
    logger::LogLevel level;
    std::int64_t maxSize;
    long keep;
  } cases[] = {
      {"{}", logger::LogLevel(), 0, 0},
      {R"({"logLevel": "debug"})", logger::DEBUG, 0, 0},
      {R"({"logLevel": " Trace "})", logger::INFO, 0, 0},  // spaces inside the quotes stay
      {R"({"logLevel": "verbose"})", logger::INFO, 0, 0},
      {R"({"logLevel": 7})", logger::INFO, 0, 0},
      {R"({"logLevel": null})", logger::INFO, 0, 0},
      {R"({"LOGLEVEL": "warn"})", logger::WARN, 0, 0},
      {R"({"log_Level": "debug"})", logger::LogLevel(), 0, 0},
      {R"({"logLevel": "off", "maxLogFileSizeInMB": -1, "oldLogFileToKeep": 9223372036854775807})",
       logger::OFF, -1, 9223372036854775807L},
      {R"({"maxLogFileSizeInMB": null})", logger::LogLevel(), 0, 0},
      {R"({"oldLogFileToKeep": 1, "oldLogFileToKeep": 4})", logger::LogLevel(), 0, 4},
      {R"({"x": {"oldLogFileToKeep": 5, "y": [1, {"z": []}]}, "oldLogFileToKeep": 2})",
       logger::LogLevel(), 0, 2},
      {R"({"oldLogFileToKeep": 3} {"oldLogFileToKeep": 9})", logger::LogLevel(), 0, 3},
      {"{\"MaxLogFileSizeInMB\": 10}\n\xff garbage", logger::LogLevel(), 10, 0},
      // Skipped whatever they hold: a number beyond a double, a lone surrogate.
      {R"({"x":1e400,"logLevel":"ERROR"})", logger::ERROR, 0, 0},
      {R"({"x":"\ud800","logLevel":"ERROR"})", logger::ERROR, 0, 0},
      {R"({"x":"\udc00","logLevel":"ERROR"})", logger::ERROR, 0, 0},
      // The literal null counts as an empty object.
      {"null", logger::LogLevel(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Without this the second row would get the first row's record from the cache and its document
    // would never be read.
    resetConfigForTesting();
    setLogger(logger::DEBUG);
    ScopedReadFile reader(contentsReader(std::string(c.doc)));

    const auto [config, err] = LoadConfig("/etc/p.json");
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->LogLevel, c.level);
    EXPECT_EQ(config->MaxLogFileSizeInMB, c.maxSize);
    EXPECT_EQ(config->OldLogFileToKeep, c.keep);
    // Compares pointers: the record handed out by the load is the same object that Config()
    // returns afterwards.
    EXPECT_EQ(Config(), config);
    EXPECT_EQ(logged(),
              (std::vector<Entry>{debugLooking("/etc/p.json"), debugRead("/etc/p.json")}));
  }
}

// Input with nothing but white space, a document that breaks off and any other fault are told
// apart by the error kind. Integers must be written plainly: 5e1 fails although it equals 50, and
// 9223372036854775808 fails because it is one above the largest int64.
TEST_F(ConfigTest, BadDocumentFailsWithOneErrorEntryAndNoRecord) {
  const struct {
    std::string_view doc;
    base::ErrorKind kind;
    std::string_view message;  // empty: not checked
  } cases[] = {
      {R"({"maxLogFileSizeInMB": "50"})", base::ErrorKind::kGeneric,
       R"(json: cannot decode string into field "maxLogFileSizeInMB" of type int64)"},
      {R"({"maxLogFileSizeInMB": 50.5})", base::ErrorKind::kGeneric,
       R"(json: cannot decode number 50.5 into field "maxLogFileSizeInMB" of type int64)"},
      {R"({"maxLogFileSizeInMB": 5e1})", base::ErrorKind::kGeneric, ""},
      {R"({"maxLogFileSizeInMB": 9223372036854775808})", base::ErrorKind::kGeneric, ""},
      {R"({"oldLogFileToKeep": true})", base::ErrorKind::kGeneric,
       R"(json: cannot decode bool into field "oldLogFileToKeep" of type int64)"},
      // A later valid member does not save the load.
      {R"({"maxLogFileSizeInMB": [1], "oldLogFileToKeep": 3})", base::ErrorKind::kGeneric,
       R"(json: cannot decode array into field "maxLogFileSizeInMB" of type int64)"},
      {"", base::ErrorKind::kEndOfInput, ""},
      {" \n", base::ErrorKind::kEndOfInput, ""},
      {"[]", base::ErrorKind::kGeneric,
       "json: cannot decode array into record of type VeshPluginConfig"},
      {R"("config")", base::ErrorKind::kGeneric,
       "json: cannot decode string into record of type VeshPluginConfig"},
      {"\xEF\xBB\xBF{}", base::ErrorKind::kGeneric,
       "json: syntax error at offset 0: invalid value"},
      {R"({"logLevel": "debug", )", base::ErrorKind::kUnexpectedEnd,
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    resetConfigForTesting();
    setLogger(logger::DEBUG);
    ScopedReadFile reader(contentsReader(std::string(c.doc)));

    const auto [config, err] = LoadConfig("p.json");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
    EXPECT_EQ(config, nullptr);
    // A failed load must leave nothing in the cache, or the next call would take the failure for a
    // finished load.
    EXPECT_EQ(Config(), nullptr);
    // Built from the returned error, so rows without a fixed message still prove that the log and
    // the caller see the same text.
    EXPECT_EQ(logged(),
              (std::vector<Entry>{debugLooking("p.json"), errorRead("p.json", err.message())}));
  }
}

// Values come from the environment, then members in the file replace them: 0x20 binds 32, a file
// value of 10 overrides it, and a null member leaves the 32 alone. Binding stops at the first bad
// variable but keeps what came before. With an empty maximum size the valid "3" for the other
// field is not bound and stays 0; with " 5" as the second value, the 6 already bound survives and
// the file still supplies 2.
TEST_F(ConfigTest, EnvironmentIsBoundFirstAndFileMembersOverrideIt) {
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    std::string_view doc;
    std::int64_t maxSize;
    long keep;
    std::string_view bindError;  // empty: none expected
  } cases[] = {
      {{{"VP_JV_MAX_FILE_SIZE", "0x20"}}, "{}", 32, 0, ""},
      {{{"VP_JV_MAX_FILE_SIZE", "0x20"}}, R"({"maxLogFileSizeInMB": 10})", 10, 0, ""},
      {{{"VP_JV_MAX_FILE_SIZE", "0x20"}}, R"({"maxLogFileSizeInMB": null})", 32, 0, ""},
      {{{"JV_OLD_FILES_TO_KEEP", "010"}}, "{}", 0, 8, ""},
      {{{"VP_JV_OLD_FILES_TO_KEEP", "3"}, {"JV_OLD_FILES_TO_KEEP", "010"}}, "{}", 0, 3, ""},
      {{{"VP_JV_OLD_FILES_TO_KEEP", "+5"}, {"JV_MAX_FILE_SIZE", "-7"}}, "{}", -7, 5, ""},
      {{{"VP_JV_MAX_FILE_SIZE", ""}, {"JV_MAX_FILE_SIZE", "4"}, {"VP_JV_OLD_FILES_TO_KEEP", "3"}},
       "{}",
       0,
       0,
       R"(env: variable "VP_JV_MAX_FILE_SIZE" for field MaxLogFileSizeInMB: cannot parse "" as int64: empty value)"},
      {{{"VP_JV_MAX_FILE_SIZE", "6"}, {"JV_OLD_FILES_TO_KEEP", " 5"}},
       R"({"oldLogFileToKeep": 2})",
       6,
       2,
       R"(env: variable "VP_JV_OLD_FILES_TO_KEEP" for field OldLogFileToKeep: cannot parse " 5" as int64: invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    resetConfigForTesting();
    setLogger(logger::DEBUG);
    // Lives for one row: its destructor returns the variables to the unset state made by SetUp, so
    // no row sees the settings of the one before.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    ScopedReadFile reader(contentsReader(std::string(c.doc)));

    const auto [config, err] = LoadConfig("p.json");
    ASSERT_FALSE(err) << err.message();  // a binding failure does not fail the load
    EXPECT_EQ(config->MaxLogFileSizeInMB, c.maxSize);
    EXPECT_EQ(config->OldLogFileToKeep, c.keep);
    // The order matters: the search for the file is logged first, then a binding error if there is
    // one, then the successful read.
    std::vector<Entry> want{debugLooking("p.json")};
    if (!c.bindError.empty()) want.push_back(errorEnv(c.bindError));
    want.push_back(debugRead("p.json"));
    EXPECT_EQ(logged(), want);
  }
}

TEST_F(ConfigTest, SecondLoadReturnsCachedRecordWithoutReadingOrLogging) {
  std::vector<std::string> paths;
  // The fake refers to paths, which is declared earlier and therefore outlives the guard that
  // removes the fake.
  ScopedReadFile reader([&paths](const std::string& path) {
    paths.push_back(path);
    return base::Result<std::string>{R"({"oldLogFileToKeep": 1})", {}};
  });
  const auto first = LoadConfig("a.json");
  ASSERT_FALSE(first.err);
  // Set after the first load, so a second binding would show up as 9 where the test expects 0.
  env_.Set("VP_JV_MAX_FILE_SIZE", "9");
  // Starts an empty recorder; the entries of the first load would otherwise spoil the check for
  // silence.
  setLogger(logger::DEBUG);

  const auto second = LoadConfig("b.json");
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(second.value->MaxLogFileSizeInMB, 0);
  EXPECT_EQ(paths, std::vector<std::string>{"a.json"});
  EXPECT_EQ(log_->data(), "");
}

TEST_F(ConfigTest, LoadAfterFailureBindsAndReadsAgain) {
  // Captured by reference below, so one installed reader can serve a broken document first and a
  // good one later.
  std::string contents = "{";
  ScopedReadFile reader([&contents](const std::string&) {
    return base::Result<std::string>{contents, {}};
  });
  env_.Set("VP_JV_MAX_FILE_SIZE", "1");
  ASSERT_TRUE(LoadConfig("p.json").err);
  EXPECT_EQ(Config(), nullptr);

  // A different value from the first attempt: getting 2 and not 1 shows that the environment was
  // bound afresh.
  env_.Set("VP_JV_MAX_FILE_SIZE", "2");
  contents = R"({"oldLogFileToKeep": 4})";
  const auto [config, err] = LoadConfig("p.json");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config->MaxLogFileSizeInMB, 2);
  EXPECT_EQ(config->OldLogFileToKeep, 4);
  EXPECT_EQ(Config(), config);
}

// Calls the reading step directly, without LoadConfig around it. The valid member comes first, so
// 4 has been decoded by the time "x" fails, and that partial record must reach neither the caller
// nor Config().
TEST_F(ConfigTest, FailedDirectReadDropsTheHalfFilledRecord) {
  ScopedReadFile reader(contentsReader(R"({"oldLogFileToKeep": 4, "maxLogFileSizeInMB": "x"})"));
  const auto [config, err] = ReadConfigFromJSON("p.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(Config(), nullptr);
}

TEST_F(ConfigTest, ReadErrorIsPassedOnUnchanged) {
  ScopedReadFile reader([](const std::string&) {
    return base::Result<std::string>{"", base::Error("disk on fire", base::ErrorKind::kTooLarge)};
  });
  const auto [config, err] = LoadConfig("p.json");
  // The caller gets the reader's error without any prefix; the path is added in the log entry
  // alone.
  EXPECT_EQ(err, base::Error("disk on fire", base::ErrorKind::kTooLarge));
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(logged(),
            (std::vector<Entry>{debugLooking("p.json"), errorRead("p.json", "disk on fire")}));
}

// Both entries of a successful load are at DEBUG, so at INFO the recorder stays empty.
TEST_F(ConfigTest, DebugEntriesFollowTheLoggerLevel) {
  setLogger(logger::INFO);
  ScopedReadFile reader(contentsReader("{}"));
  ASSERT_FALSE(LoadConfig("p.json").err);
  EXPECT_EQ(log_->data(), "");
}

using testsupport::TempDir;

TEST_F(ConfigTest, RealFileReadNamesOperationPathAndReason) {
  TempDir dir;
  // With an empty path the names below would be relative and the files would land in the working
  // directory.
  ASSERT_FALSE(dir.path().empty());
  const std::string good = (dir.path() / "vesh_plugin_cfg.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(good) << R"({"logLevel": "DEBUG", "maxLogFileSizeInMB": 3})";
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string directory = dir.path().string();
  const std::string fifo = (dir.path() / "fifo").string();
  // Readable by its owner, so the failure expected below comes from the kind of file and not from
  // its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    std::string path, message;
  } failures[] = {
      {missing, "open " + missing + ": No such file or directory"},
      {directory, "read " + directory + ": Is a directory"},
      // Waiting for a writer would hang the start-up.
      {fifo, "read " + fifo + ": a named pipe, not a file"},
      // Endless input stops at a limit no configuration file comes near.
      {"/dev/zero", "read /dev/zero: file larger than 67108864 bytes"},
  };
  // No cache reset is needed between these rows, because each load fails and so leaves nothing
  // cached. The directory row expects "read" and not "open", since a directory can be opened for
  // reading and fails at the first read.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    setLogger(logger::DEBUG);
    const auto [config, err] = LoadConfig(c.path);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(logged(), (std::vector<Entry>{debugLooking(c.path), errorRead(c.path, c.message)}));
  }

  // Loaded last on purpose: once it succeeds, its record is cached and the failing paths would no
  // longer be tried.
  const auto [config, err] = LoadConfig(good);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config->LogLevel, logger::DEBUG);
  EXPECT_EQ(config->MaxLogFileSizeInMB, 3);
}

// Run as an unprivileged user: root reads files without read permission.
TEST_F(ConfigTest, UnreadableFileFails) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = (dir.path() / "locked.json").string();
  std::ofstream(path) << "{}";
  // Mode 0 takes read permission from the owner too, so opening fails even for the user who
  // created the file.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  testsupport::RunUnprivileged({dir.path()}, [&] {
    const auto [config, err] = LoadConfig(path);
    EXPECT_EQ(err.message(), "open " + path + ": Permission denied");
    EXPECT_EQ(config, nullptr);
  });
}

}  // namespace
}  // namespace config
