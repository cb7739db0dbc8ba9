// End-to-end runs of the plugin executable: what reaches standard output and
// standard error, whether standard input was touched, and the exit status.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

struct RunOptions {
  std::vector<std::string> args;  // after argument 0
  std::map<std::string, std::string> env;
  std::string exe = VESH_PLUGIN_EXE;
  std::string argv0;               // default: the executable's path
  bool closeStdoutReader = false;  // the host has gone away
  bool hideProc = false;           // run without /proc (needs root)
};

// An empty file system over /proc, in a mount namespace of the calling
// process only; false when that is not allowed.
bool hideProc() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, "size=4k") == 0;
}

using testsupport::ProgramRun;
using testsupport::TempDir;

// Runs the executable in `dir` with a clean environment plus `opts.env`.
// Standard input holds a request the plugin must not read.
ProgramRun run(const TempDir& dir, const RunOptions& opts) {
  static const std::string kUnread = "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  testsupport::ProgramOptions program;
  program.executable = opts.exe;
  program.argv = {opts.argv0.empty() ? opts.exe : opts.argv0};
  program.argv.insert(program.argv.end(), opts.args.begin(), opts.args.end());
  program.inheritEnvironment = false;
  program.environment = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  for (const auto& [k, v] : opts.env) program.environment.push_back(k + "=" + v);
  program.workingDirectory = dir.path().string();
  program.input = kUnread;
  program.outputReaderGone = opts.closeStdoutReader;
  if (opts.hideProc) program.setUp = hideProc;
  ProgramRun r = testsupport::RunProgram(program);
  EXPECT_EQ(r.inputLeft.empty() ? kUnread : r.inputLeft, kUnread);
  return r;
}

RunOptions args(std::vector<std::string> a) {
  RunOptions opts;
  opts.args = std::move(a);
  return opts;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One entry of the process logger in the fixed line format.
std::regex entryPattern(const std::string& level, const std::string& text) {
  return std::regex(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S* VESH-PLUGIN vesh-plugin \S+:\d+: )" + level +
      " " + text + "$");
}

const std::string kStart = "Starting VESH-PLUGIN";

TEST(PluginRun, NormalRunWritesOnlyTheStartEntry) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string cfgName;
    std::string cfg;
  } cases[] = {
      {"no argument, default file", {}, "vesh_plugin_cfg.json", "{}"},
      {"empty argument 1, default file", {""}, "vesh_plugin_cfg.json", R"({"logLevel":"INFO"})"},
      {"explicit path and log path", {"my.json", "my.log"}, "my.json", R"({"oldLogFileToKeep":3})"},
      {"arguments after the second are ignored", {"my.json", "", "extra"}, "my.json", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(c.cfgName, c.cfg);
    const ProgramRun r = run(dir, args(c.args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const auto l = lines(r.err);
    ASSERT_EQ(l.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(l[0], entryPattern("INFO  ", kStart))) << l[0];
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_THAT(l[0], HasSubstr(" main/main.cc:"));
    // The log file path is resolved, but nothing writes to it.
    EXPECT_FALSE(fs::exists(dir.path() / "kpr_vesh_plugin.log"));
  }
}

TEST(PluginRun, ConfiguredLevelFiltersTheStartEntry) {
  const struct {
    std::string level;
    size_t entries;
  } cases[] = {{"WARN", 0}, {"error", 0}, {"DEBUG", 1}, {"trace", 1}, {"verbose", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    dir.write("vesh_plugin_cfg.json", R"({"logLevel":")" + c.level + R"("})");
    const ProgramRun r = run(dir, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // DEBUG shows the start entry only: the loader ran while the logger was at INFO.
    const auto l = lines(r.err);
    ASSERT_EQ(l.size(), c.entries) << r.err;
    if (c.entries == 1) {
      EXPECT_TRUE(std::regex_match(l[0], entryPattern("INFO  ", kStart)));
    }
  }
}

TEST(PluginRun, MissingConfigurationEndsWithStatus1) {
  TempDir dir;
  const ProgramRun r = run(dir, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error while reading config: ", 0), 0u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("vesh_plugin_cfg.json"));
  EXPECT_NE(r.out.back(), '\n');
  const auto l = lines(r.err);
  ASSERT_EQ(l.size(), 1u) << r.err;
  EXPECT_TRUE(std::regex_match(
      l[0],
      entryPattern("ERROR ",
                   R"(\S+ Reading configuration from JSON \(vesh_plugin_cfg\.json\) failed: .+)")))
      << l[0];
  EXPECT_THAT(r.err, Not(HasSubstr(kStart)));
}

TEST(PluginRun, MalformedEnvironmentVariableIsLoggedAndTheRunGoesOn) {
  TempDir dir;
  dir.write("vesh_plugin_cfg.json", "{}");
  RunOptions opts;
  opts.env = {{"VP_JV_MAX_FILE_SIZE", " 5"}};
  const ProgramRun r = run(dir, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const auto l = lines(r.err);
  ASSERT_EQ(l.size(), 2u) << r.err;
  EXPECT_TRUE(std::regex_match(
      l[0], entryPattern("ERROR ", R"(\S+ Reading env variables failed: .*VP_JV_MAX_FILE_SIZE.*)")))
      << l[0];
  EXPECT_TRUE(std::regex_match(l[1], entryPattern("INFO  ", kStart))) << l[1];
}

// The run of an executable named "Discard-Logger": its process logger cannot
// take the name the discard logger holds.
void expectDiscardLoggerClash(const ProgramRun& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error while initializing a logger: LoggerAlreadyInitialized for name :: "
                        "Discard-Logger and File :: ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
}

TEST(PluginRun, ExecutableNamedLikeTheDiscardLoggerCannotStart) {
  TempDir dir;
  dir.write("vesh_plugin_cfg.json", "{}");
  const fs::path copy = dir.path() / "Discard-Logger";
  fs::copy_file(VESH_PLUGIN_EXE, copy);
  RunOptions opts;
  opts.exe = copy.string();
  expectDiscardLoggerClash(run(dir, opts));
}

TEST(PluginRun, ShellOutcomes) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string outPrefix;
    std::string errPattern;  // regex over the whole of stderr
  } cases[] = {
      {"undefined flag is logged, status 0",
       {"-x"},
       0,
       "Incorrect Usage. flag provided but not defined: -x\n\nNAME:\n",
       R"(\d{4}/.* ERROR  Request-Error Unable to process Request flag provided but not defined: -x\n)"},
      {"unknown help topic", {"help", "nosuch"}, 3, "", "No help topic for 'nosuch'\n"},
      {"version option", {"-v"}, 0, "vesh-plugin.exe version 1.0.101\n", ""},
      {"help option", {"--help"}, 0, "NAME:\n   vesh-plugin.exe\n\nUSAGE:\n", ""},
      {"Version command",
       {"Version"},
       0,
       R"({"name":"vesh-plugin.exe","file_version":"1.0.101.0",)",
       ""},
      {"Version after the terminator", {"--", "Version"}, 0, R"({"name":"vesh-plugin.exe",)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("vesh_plugin_cfg.json", "{}");
    const ProgramRun r = run(dir, args(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.outPrefix.size()), c.outPrefix) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.errPattern))) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(kStart)));
  }
}

TEST(PluginRun, VersionReportIsOneCompactJsonObjectWithoutLineEnd) {
  TempDir dir;
  const ProgramRun r = run(dir, args({"Version"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          R"(\{"name":"vesh-plugin\.exe","file_version":"1\.0\.101\.0","product_version":"1\.0\.101",)"
          R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"[0-9a-f]*","compiled_on":"[^"]+",)"
          R"("running_since":"[^"]+"\})")))
      << r.out;
}

TEST(PluginRun, TerminatorStaysTheConfigurationPath) {
  // The shell drops "--", but the service arguments are read from the raw
  // argument list, so "--" names the configuration file.
  TempDir dir;
  dir.write("vesh_plugin_cfg.json", "{}");
  ProgramRun r = run(dir, args({"--", "my.log"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error while reading config: ", 0), 0u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("--"));

  dir.write("--", R"({"logLevel":"WARN"})");
  r = run(dir, args({"--", "my.log"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");  // WARN from the file named "--" hides the start entry
}

TEST(PluginRun, ClosedOutputPipeDoesNotKillThePlugin) {
  TempDir dir;
  RunOptions opts = args({"Version"});
  opts.closeStdoutReader = true;
  const ProgramRun r = run(dir, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(\d{4}/.* ERROR  Request-Error Unable to process Request .*Broken pipe.*\n)")))
      << r.err;
}

// The kernel's record of the command line lives in /proc, which a host may
// not mount for its plugins: the arguments must come from main().
TEST(PluginRun, ArgumentsComeFromMainWithoutProc) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime reads its options and threads from /proc";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc";
  TempDir dir;
  dir.write("my.json", R"({"logLevel":"WARN"})");
  RunOptions opts = args({"my.json"});
  opts.hideProc = true;
  const ProgramRun r = run(dir, opts);
  if (r.status == testsupport::kSetUpFailed) GTEST_SKIP() << "cannot mount over /proc here";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // WARN from my.json hides the start entry

  // The process name as well: an executable named like the discard logger
  // still meets that name.
  const fs::path copy = dir.path() / "Discard-Logger";
  fs::copy_file(VESH_PLUGIN_EXE, copy);
  opts.exe = copy.string();
  expectDiscardLoggerClash(run(dir, opts));
}

// With the arguments handed over by main(), nothing reads the kernel's record
// of them, not even before main(): the registry's "Discard-Logger", made
// during static initialisation, once asked for the process name there.
TEST(PluginRun, NeverOpensTheKernelsRecordOfTheCommandLine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime reads /proc/self/cmdline itself";
#endif
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/setup test)";
  TempDir dir;
  dir.write("vesh_plugin_cfg.json", "{}");
  const std::string trace = dir.file("trace");
  RunOptions opts =
      args({"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, VESH_PLUGIN_EXE});
  opts.exe = strace;
  const ProgramRun r = run(dir, opts);
  if (r.status != 0 && r.err.starts_with("strace: ")) GTEST_SKIP() << "cannot trace: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(trace);
  const std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The trace does show the plugin's own opens.
  EXPECT_THAT(opened, HasSubstr("\"vesh_plugin_cfg.json\""));
  EXPECT_THAT(opened, Not(HasSubstr("/proc/self/cmdline")));
}

}  // namespace
