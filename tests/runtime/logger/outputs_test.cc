// The outputs a logger's destination names, observed on the descriptors
// themselves.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/std_redirect.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {
namespace {

TEST(Outputs, EachDestinationWritesWhereItNames) {
  const struct {
    const char* name;
    Destination destination;
    bool toStdout, toStderr;
  } cases[] = {
      {"outputs-stdout", STDOUT, true, false},
      {"outputs-stderr", STDERR, false, true},
      {"outputs-discard", DISCARD, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Name = c.name;
    config.Destination = c.destination;
    std::string out, err;
    {
      testsupport::CapturedFd capturedOut(STDOUT_FILENO);
      testsupport::CapturedFd capturedErr(STDERR_FILENO);
      auto [log, createErr] = Create(config);
      ASSERT_FALSE(createErr);
      log->Info("t", "first");
      // A console or discard writer ignores a close: the descriptor stays
      // open for the next entry and for everyone else.
      EXPECT_FALSE(log->GetWriter()->Close());
      log->Info("t", "second");
      out = capturedOut.Text();
      err = capturedErr.Text();
    }
    const auto holdsBoth = [](const std::string& s) {
      return s.find("INFO   first\n") != std::string::npos &&
             s.find("INFO   second\n") != std::string::npos;
    };
    EXPECT_EQ(holdsBoth(out), c.toStdout) << out;
    EXPECT_EQ(holdsBoth(err), c.toStderr) << err;
    if (!c.toStdout) {
      EXPECT_EQ(out, "");
    }
    if (!c.toStderr) {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace logger
