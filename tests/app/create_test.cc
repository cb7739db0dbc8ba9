// Runs Create as the executable does: this test binary re-executes itself
// with a chosen argument list, and a start-up hook hands that process to the
// shell before any test runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/app/action.h"
#include "vesh/base/stream.h"

extern char** environ;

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

struct Child {
  std::string out, err;
  int status = -1;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Starts this binary with `argv` (argument 0 included) in shell mode.
Child runCreate(std::vector<std::string> argv) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = {std::string(kShellMode) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Child c;
  c.out = readAll(out[0]);  // the outputs are small; no pipe fills up
  c.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

TEST(Create, RunsTheRunActionWithThePositionalArguments) {
  const Child c = runCreate({"/opt/plugins/vesh-plugin", "--", "cfg.json", "", "log"});
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "run: [cfg.json] [] [log]\nreturned: \nstdout open\n");
  EXPECT_EQ(c.status, 0);
}

TEST(Create, VersionWritesTheReportAndClosesStandardOutput) {
  const Child c = runCreate({"vesh-plugin", "Version"});
  EXPECT_EQ(c.out.rfind("{\"name\":\"vesh-plugin.exe\",\"file_version\":\"1.0.101.0\",", 0), 0u)
      << c.out;
  EXPECT_EQ(c.out.back(), '}');
  EXPECT_EQ(c.err, "returned: \nstdout closed\n");
  EXPECT_EQ(c.status, 0);
}

TEST(Create, UsesArgumentZeroForTheHelpName) {
  const Child c = runCreate({"/usr/local/bin/my-plugin", "Version", "-x"});
  EXPECT_EQ(c.out.rfind("Incorrect Usage: flag provided but not defined: -x\n\nNAME:\n"
                        "   my-plugin Version - Binary Version Information\n",
                        0),
            0u)
      << c.out;
  EXPECT_EQ(c.err, "returned: flag provided but not defined: -x\nstdout open\n");
}

TEST(Create, MissingHelpTopicEndsTheProcessWithStatus3) {
  const Child c = runCreate({"vesh-plugin", "help", "nosuch"});
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "No help topic for 'nosuch'\n");
  EXPECT_EQ(c.status, 3);
}

}  // namespace
}  // namespace app
