#pragma once

// Runs a program to its end for a black-box test: standard input from
// given bytes, standard output and standard error captured, exit status
// kept. Files stand between the test and the program, so nothing can block
// on a full pipe whatever the program writes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vesh/base/posix.h"

extern char** environ;

namespace testsupport {

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input = "") {
  TempDir dir("vesh-run");
  dir.write("in", input);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, dir.file("in").c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  ProgramRun run;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot run " << argv[0];
  if (rc != 0) return run;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = base::ReadFile(dir.file("out"), 64 << 20).value;
  run.err = base::ReadFile(dir.file("err"), 64 << 20).value;
  return run;
}

}  // namespace testsupport
