#include "vesh/runtime/util/util.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "vesh/base/path.h"
#include "vesh/runtime/util/internal/arguments.h"
#include "vesh/runtime/util/internal/hostname.h"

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

// Hands `args` to SetArguments for one scope, then the list this process was
// really started with, as main() would have handed it.
class ScopedArguments {
 public:
  explicit ScopedArguments(const Args& args) { set(args); }
  ~ScopedArguments() { set(::testing::internal::GetArgvs()); }
  ScopedArguments(const ScopedArguments&) = delete;
  ScopedArguments& operator=(const ScopedArguments&) = delete;

 private:
  static void set(const Args& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    SetArguments(static_cast<int>(args.size()), argv.data());
  }
};

// Without /proc mounted, the kernel's record cannot be read: what main()
// received must be what counts.
TEST(SetArguments, ReplacesTheArgumentsAndTheIdentityTakenFromThem) {
  const Args& before = Arguments();
  const Args saved = before;
  {
    ScopedArguments args({"/opt/agent//plugin", "cfg.json", ""});
    EXPECT_EQ(Arguments(), (Args{"/opt/agent//plugin", "cfg.json", ""}));
    EXPECT_EQ(ProcessName(), "plugin");
    EXPECT_EQ(InvocationPath(), "/opt/agent");
    EXPECT_EQ(before, saved);  // a list handed out earlier stays valid
  }
  {
    ScopedArguments args({"plugin"});
    EXPECT_EQ(ProcessName(), "plugin");
    EXPECT_EQ(InvocationPath(), ".");
  }
  {
    // No argument 0: the executable's own path stands in, as with /proc.
    ScopedArguments args({});
    EXPECT_EQ(Arguments(), Args{});
    EXPECT_EQ(ProcessName(), "util_util_test");
  }
  EXPECT_EQ(Arguments(), saved);
  EXPECT_EQ(ProcessName(), "util_util_test");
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

// A host name may be HOST_NAME_MAX bytes long; set one in a namespace of its own.
TEST(Hostname, ReadsNamesUpToTheFullLength) {
  testsupport::RunInChild([] {
    if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "needs root to set a host name";
    for (const std::size_t length :
         {std::size_t{1}, std::size_t{HOST_NAME_MAX - 1}, std::size_t{HOST_NAME_MAX}}) {
      SCOPED_TRACE(length);
      const std::string name(length, 'h');
      ASSERT_EQ(::sethostname(name.data(), name.size()), 0);
      EXPECT_EQ(internal::systemHostname(), name);
    }
  });
}

TEST(Hostname, MatchesTheSystemAndIsCached) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf), 0);
  EXPECT_EQ(Hostname("-"), buf);
  EXPECT_EQ(Hostname("other default"), buf);
}

}  // namespace
}  // namespace util
