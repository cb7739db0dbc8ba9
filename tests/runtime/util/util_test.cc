#include "vesh/runtime/util/util.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "vesh/base/path.h"
#include "vesh/runtime/util/internal/arg_zero.h"

namespace util {
namespace {

// glibc keeps argument 0 as given to the process: an independent witness.
TEST(ProcessIdentity, ComesFromArgumentZero) {
  const std::string arg0 = program_invocation_name;
  EXPECT_EQ(ProcessName(), base::Base(arg0));
  EXPECT_EQ(ProcessName(), "util_util_test");
  EXPECT_EQ(InvocationPath(), base::Dir(arg0));
  EXPECT_EQ(ProcessName(), ProcessName());
}

TEST(ProcessIdentity, ArgumentZeroFromCmdline) {
  const struct {
    std::string_view cmdline, want;
  } cases[] = {
      {std::string_view("/opt/agent/plugin\0cfg.json\0", 27), "/opt/agent/plugin"},
      {std::string_view("plugin\0", 7), "plugin"},
      {"plugin", "plugin"},                                    // no terminator: the whole text
      {"", "/usr/bin/exe"},                                    // started without arguments
      {std::string_view("\0cfg.json\0", 10), "/usr/bin/exe"},  // empty argument 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmdline));
    EXPECT_EQ(internal::argZero(c.cmdline, "/usr/bin/exe"), c.want);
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
