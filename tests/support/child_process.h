#pragma once

// Runs part of a test in a forked child: with process-wide changes (a
// namespace, a resource limit) that must not outlive it, or as an
// unprivileged user, so that a test about permission bits means something
// when the suite runs as root.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace internal {

// The child's exit status when it skipped.
constexpr int kChildSkipped = 77;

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
  ASSERT_GE(pid, 0) << "fork";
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
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child died of signal " << WTERMSIG(wstatus);
  if (WEXITSTATUS(wstatus) == internal::kChildSkipped) GTEST_SKIP() << "skipped in the child";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the child failed (its messages are above)";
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
