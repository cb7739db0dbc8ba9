// Runs Create as the executable does: this test binary re-executes itself
// with a chosen argument list, and a start-up hook hands that process to the
// shell before any test runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "vesh/app/action.h"
#include "vesh/base/stream.h"

namespace app {
namespace {

constexpr const char* kShellMode = "VESH_APP_CREATE_TEST_SHELL";

// In the child: the run action prints its arguments to standard error; after
// Create returns, its error goes there too, then whether standard output is
// still open, and the process ends with status 0.
[[maybe_unused]] const bool kChild = [] {
  if (std::getenv(kShellMode) == nullptr) return false;
  const base::Error err = Create([](const std::vector<std::string>& args) {
    std::string line = "run:";
    for (const std::string& a : args) line += " [" + a + "]";
    line += "\n";
    (void)!::write(2, line.data(), line.size());
    return base::Error();
  });
  const std::string tail = "returned: " + err.message() + "\nstdout " +
                           (::fcntl(1, F_GETFD) == -1 && errno == EBADF ? "closed" : "open") + "\n";
  (void)!::write(2, tail.data(), tail.size());
  std::_Exit(0);
}();

// Starts this binary with `argv` (argument 0 included) in shell mode.
testsupport::ProgramRun runCreate(std::vector<std::string> argv) {
  testsupport::ProgramOptions options;
  options.argv = std::move(argv);
  options.executable = "/proc/self/exe";
  options.environment = {std::string(kShellMode) + "=1"};
  return testsupport::RunProgram(options);
}

TEST(Create, RunsTheRunActionWithThePositionalArguments) {
  const auto c = runCreate({"/opt/plugins/vesh-plugin", "--", "cfg.json", "", "log"});
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "run: [cfg.json] [] [log]\nreturned: \nstdout open\n");
  EXPECT_EQ(c.status, 0);
}

TEST(Create, VersionWritesTheReportAndClosesStandardOutput) {
  const auto c = runCreate({"vesh-plugin", "Version"});
  EXPECT_EQ(c.out.rfind("{\"name\":\"vesh-plugin.exe\",\"file_version\":\"1.0.101.0\",", 0), 0u)
      << c.out;
  EXPECT_EQ(c.out.back(), '}');
  EXPECT_EQ(c.err, "returned: \nstdout closed\n");
  EXPECT_EQ(c.status, 0);
}

TEST(Create, UsesArgumentZeroForTheHelpName) {
  const auto c = runCreate({"/usr/local/bin/my-plugin", "Version", "-x"});
  EXPECT_EQ(c.out.rfind("Incorrect Usage: flag provided but not defined: -x\n\nNAME:\n"
                        "   my-plugin Version - Binary Version Information\n",
                        0),
            0u)
      << c.out;
  EXPECT_EQ(c.err, "returned: flag provided but not defined: -x\nstdout open\n");
}

TEST(Create, MissingHelpTopicEndsTheProcessWithStatus3) {
  const auto c = runCreate({"vesh-plugin", "help", "nosuch"});
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "No help topic for 'nosuch'\n");
  EXPECT_EQ(c.status, 3);
}

}  // namespace
}  // namespace app
