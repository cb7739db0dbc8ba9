#pragma once

// Child processes for tests, in two forms. RunProgram runs a program to its
// end for a black-box test: standard input from given bytes, standard output
// and standard error captured, exit status kept. RunInChild runs part of a
// test in a forked child: with process-wide changes (a namespace, a resource
// limit, closed standard descriptors) that must not outlive it, or as an
// unprivileged user, so that a test about permission bits means something
// when the suite runs as root.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"

extern char** environ;

namespace testsupport {

// The exit status of a program whose set-up in the child failed (its
// working directory or ProgramOptions::setUp).
constexpr int kSetUpFailed = 121;

struct ProgramOptions {
  std::vector<std::string> argv;  // argument 0 included
  std::string executable;         // the file to run; empty: argv[0] (no search on PATH)
  std::string input;              // standard input: these bytes, then its end
  bool inheritEnvironment = true;
  std::vector<std::string> environment;  // NAME=value, each replacing an inherited NAME
  std::string workingDirectory;          // empty: this process's
  bool outputReaderGone = false;         // standard output: a pipe nobody reads any more
  // Runs in the child just before exec; false ends it with kSetUpFailed. It
  // runs after a fork of a process with threads: system calls only, no
  // allocation.
  bool (*setUp)() = nullptr;
};

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  std::string inputLeft;  // what the program left unread of its input
};

namespace internal {

// The child's exit status when it skipped.
constexpr int kChildSkipped = 77;

// Waits until `pid` ends and returns its wait status. Only an interrupted
// wait is repeated: any other failure (the child was reaped elsewhere, or is
// none of ours) fails the test and gives nothing.
inline std::optional<int> waitChild(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    if (::waitpid(pid, &wstatus, 0) == pid) return wstatus;
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
      return std::nullopt;
    }
  }
}

inline int exitStatus(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

inline std::vector<std::string> environmentOf(const ProgramOptions& options) {
  std::vector<std::string> env;
  if (options.inheritEnvironment) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& entry : options.environment) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

inline std::string readRest(int fd) {
  base::FdInputStream in(fd);
  return base::ReadAll(in).value;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// nobody's user and group, looked up before the fork (the child must not
// depend on name services).
inline Account nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? Account{pw->pw_uid, pw->pw_gid} : Account{65534, 65534};
}

inline void dropPrivileges(Account to) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(to.gid, to.gid, to.gid) != 0 ||
      ::setresuid(to.uid, to.uid, to.uid) != 0) {
    ADD_FAILURE() << "cannot become user " << to.uid;
  }
}

}  // namespace internal

// Runs the program and waits for its end. Files stand between the test and
// the program, so nothing can block on a full pipe whatever it writes; the
// input file is shared with the program, so what it left unread can be read
// afterwards. A program that cannot be started fails the test (status -1).
inline ProgramRun RunProgram(const ProgramOptions& options) {
  ProgramRun run;
  TempDir dir("vesh-run");
  dir.write("in", options.input);
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const base::UniqueFd in(::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd out(::open(dir.file("out").c_str(), kWrite, 0600));
  const base::UniqueFd err(::open(dir.file("err").c_str(), kWrite, 0600));
  if (options.outputReaderGone) {
    auto [broken, brokenErr] = base::MakePipe();
    EXPECT_FALSE(brokenErr) << brokenErr.message();
    out = std::move(broken.write);  // the read end closes here
  }
  // Closed by a successful exec; a failed one leaves its errno there.
  auto [report, reportErr] = base::MakePipe();
  EXPECT_FALSE(reportErr) << reportErr.message();
  if (!in || !out || !err) {
    ADD_FAILURE() << "cannot open the files in " << dir.path();
    return run;
  }
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = internal::environmentOf(options);
  const std::vector<char*> argv = internal::pointers(args);
  const std::vector<char*> envp = internal::pointers(env);
  const std::string executable = options.executable.empty() ? args.at(0) : options.executable;
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    // dup2 leaves the copies inheritable; the originals close on exec.
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) {
      ::_exit(kSetUpFailed);
    }
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(kSetUpFailed);
    }
    if (options.setUp != nullptr && !options.setUp()) ::_exit(kSetUpFailed);
    ::execve(executable.c_str(), argv.data(), envp.data());
    const int execErr = errno;
    (void)!::write(report.write.get(), &execErr, sizeof execErr);
    ::_exit(127);
  }
  report.write.reset();
  int execErr = 0;
  if (::read(report.read.get(), &execErr, sizeof execErr) == sizeof execErr) {
    ADD_FAILURE() << "cannot run " << executable << ": " << std::strerror(execErr);
  }
  const std::optional<int> wstatus = internal::waitChild(pid);
  if (!wstatus || execErr != 0) return run;
  run.status = internal::exitStatus(*wstatus);
  run.out = base::ReadFile(dir.file("out"), 64 << 20).value;
  run.err = base::ReadFile(dir.file("err"), 64 << 20).value;
  run.inputLeft = internal::readRest(in.get());
  return run;
}

// RunProgram with `argv` in this process's environment and `input` on
// standard input.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input = "") {
  ProgramOptions options;
  options.argv = argv;
  options.input = input;
  return RunProgram(options);
}

// Runs `body` in a forked child and waits for it. The child's assertions
// report as usual on the shared output, and its failures (or a GTEST_SKIP)
// carry over to the test through its exit status. `beforeBody` runs in the
// child first. The child ends with _exit: it runs no destructors of the
// parent's objects and flushes nothing but standard output.
inline void RunInChild(const std::function<void()>& body,
                       const std::function<void()>& beforeBody = {}) {
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    if (beforeBody) beforeBody();
    if (!::testing::Test::HasFailure()) body();
    const int status = ::testing::Test::HasFailure()  ? 1
                       : ::testing::Test::IsSkipped() ? internal::kChildSkipped
                                                      : 0;
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  const std::optional<int> wstatus = internal::waitChild(pid);
  ASSERT_TRUE(wstatus.has_value());
  ASSERT_TRUE(WIFEXITED(*wstatus)) << "the child died of signal " << WTERMSIG(*wstatus);
  if (WEXITSTATUS(*wstatus) == internal::kChildSkipped) GTEST_SKIP() << "skipped in the child";
  EXPECT_EQ(WEXITSTATUS(*wstatus), 0) << "the child failed (its messages are above)";
}

// Whether `pid` names a process that still runs (a zombie has ended).
inline bool ProcessRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// RunInChild as user nobody when the test runs as root, so that permission
// bits bind; as the current user otherwise. `owned` (with everything under
// it) is given to nobody first, so that the child can work there.
inline void RunUnprivileged(const std::vector<std::filesystem::path>& owned,
                            const std::function<void()>& body) {
  if (::geteuid() != 0) {
    RunInChild(body);
    return;
  }
  const internal::Account to = internal::nobody();
  for (const auto& root : owned) {
    ASSERT_EQ(::lchown(root.c_str(), to.uid, to.gid), 0) << root;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(e.path().c_str(), to.uid, to.gid), 0) << e.path();
    }
  }
  RunInChild(body, [to] { internal::dropPrivileges(to); });
}

}  // namespace testsupport
