#pragma once

// The pipe every test makes: base::MakePipe, with a failure failing the test.

#include <utility>

#include <gtest/gtest.h>

#include "vesh/base/posix.h"

namespace testsupport {

// A pipe with both ends above 2 and closed on exec; on failure the test
// fails and the ends hold nothing.
inline base::Pipe NewPipe(base::Blocking mode = base::Blocking::kBlocking) {
  auto [pipe, err] = base::MakePipe(mode);
  EXPECT_FALSE(err) << err.message();
  return std::move(pipe);
}

}  // namespace testsupport
