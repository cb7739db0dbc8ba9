#include "vesh/serve/stop_aware_input.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vesh/base/posix.h"
#include "vesh/base/stream.h"

namespace {

TEST(StopAwareFdInput, ReadsUntilEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  ASSERT_EQ(write(writeEnd.get(), "abc", 3), 3);
  writeEnd.reset();
  int hooks = 0;
  serve::StopAwareFdInput in(readEnd.get(), [&hooks] { ++hooks; });
  auto [all, err] = base::ReadAll(in);
  EXPECT_FALSE(err);
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(hooks, 2);  // once before the bytes, once before the end
}

TEST(StopAwareFdInput, ReadErrorNamesTheCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  serve::StopAwareFdInput in(writeEnd.get());  // a write end cannot be read
  char buf[8];
  const auto [n, err] = in.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "read: Bad file descriptor");
}

}  // namespace
