/*
 * Checks path handling against tables of expected results: tidying a path, splitting off its last
 * element and joining elements. An empty path comes out as "." from Clean, Base and Dir, whereas
 * Join of nothing but empty elements stays empty.
 */
#include "vesh/base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, Clean) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"/opt/agent/./plugin.log", "/opt/agent/plugin.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// A trailing slash counts differently for the two: "a/b/" has the base "b" but the directory
// "a/b", because Dir goes by the last slash.
TEST(Path, BaseAndDir) {
  const struct {
    std::string_view in, base, dir;
  } cases[] = {
      {"", ".", "."},
      {"plugin", "plugin", "."},
      {"./plugin", "plugin", "."},
      {"/opt/agent/plugin", "plugin", "/opt/agent"},
      {"/plugin", "plugin", "/"},
      {"a/b/", "b", "a/b"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"../bin//x", "x", "../bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Dir(c.in), c.dir);
  }
}

TEST(Path, Join) {
  EXPECT_EQ(Join({".", "plugin.log"}), "plugin.log");  // no leading "./"
  EXPECT_EQ(Join({"/opt/agent", "plugin.log"}), "/opt/agent/plugin.log");
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
  // The joined text is tidied as a whole: in "a/../.." the first ".." cancels "a" and the second
  // remains.
  EXPECT_EQ(Join({"a", "../.."}), "..");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/", "x"}), "/x");
}

}  // namespace
}  // namespace base
