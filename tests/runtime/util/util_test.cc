#include "vesh/runtime/util/util.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/path.h"
#include "vesh/runtime/util/internal/arguments.h"

namespace util {
namespace {

using Args = std::vector<std::string>;

// GoogleTest keeps the argument list main() received: an independent witness
// of what the kernel's record of the command line must give.
TEST(Arguments, AreTheOnesThisProcessWasStartedWith) {
  EXPECT_EQ(Arguments(), ::testing::internal::GetArgvs());
  EXPECT_EQ(&Arguments(), &Arguments());  // read once
}

// glibc keeps argument 0 as given to the process: an independent witness.
TEST(ProcessIdentity, ComesFromArgumentZero) {
  const std::string arg0 = program_invocation_name;
  EXPECT_EQ(ProcessName(), base::Base(arg0));
  EXPECT_EQ(ProcessName(), "util_util_test");
  EXPECT_EQ(InvocationPath(), base::Dir(arg0));
  EXPECT_EQ(ProcessName(), ProcessName());
}

TEST(SplitArguments, OneArgumentPerNulTerminatedRun) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view raw;
    Args want;
  } cases[] = {
      {"/opt/agent/plugin\0cfg.json\0"sv, {"/opt/agent/plugin", "cfg.json"}},
      {"plugin\0"sv, {"plugin"}},
      {"plugin"sv, {"plugin"}},  // no terminator: the last argument still counts
      {"a\0\0b\0"sv, {"a", "", "b"}},
      {"\0cfg.json\0"sv, {"", "cfg.json"}},  // empty argument 0
      {"a\0\0"sv, {"a", ""}},                // empty last argument
      {""sv, {}},                            // started without arguments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.raw)));
    EXPECT_EQ(internal::splitArguments(c.raw), c.want);
  }
}

int exePathCalls = 0;
std::string fakeExePath() {
  ++exePathCalls;
  return "/usr/bin/exe";
}

TEST(ArgZero, FallsBackToTheExecutableOnlyWhenMissingOrEmpty) {
  const struct {
    Args args;
    std::string_view want;
    int exeLookups;
  } cases[] = {
      {{"/opt/agent/plugin", "cfg.json"}, "/opt/agent/plugin", 0},
      {{"plugin"}, "plugin", 0},
      {{}, "/usr/bin/exe", 1},
      {{"", "cfg.json"}, "/usr/bin/exe", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    exePathCalls = 0;
    EXPECT_EQ(internal::argZero(c.args, fakeExePath), c.want);
    EXPECT_EQ(exePathCalls, c.exeLookups);
  }
}

TEST(Hostname, MatchesTheSystemAndIsCached) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Hostname("-"), buf);
  EXPECT_EQ(Hostname("other default"), buf);
}

}  // namespace
}  // namespace util
