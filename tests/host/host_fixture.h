#pragma once

// What the host's tests share: options for the test plugin, and a fixture
// that fails a test which leaves any child process behind, running or as a
// zombie.

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/host/host.h"

namespace hosttest {

using namespace std::chrono_literals;

// The test plugin with short grace periods; its standard error lines are
// collected in `lines` when given.
inline host::PluginOptions testPlugin(std::vector<std::string>* lines = nullptr) {
  host::PluginOptions o;
  o.Executable = TEST_PLUGIN;
  o.StopGrace = 500ms;
  o.TermGrace = 500ms;
  // A safety net: a test that would hang fails instead.
  o.RequestTimeout = 60s;
  if (lines != nullptr) o.OnStderrLine = [lines](std::string_view l) { lines->emplace_back(l); };
  return o;
}

inline host::Request get(std::string target) {
  host::Request r;
  r.Target = std::move(target);
  return r;
}

// Whether this process has no child at all: every plugin was reaped.
inline bool noChildren() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class HostTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(noChildren()) << "a plugin process was not reaped"; }
};

}  // namespace hosttest
