#include "vesh/protocol/http/router.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

using Params = std::map<std::string, std::string>;

struct Want {
  std::optional<std::size_t> handle;  // absent: no match
  Params params;
};

void expectFind(const Router& r, std::string_view path, const Want& want) {
  SCOPED_TRACE(std::string(path));
  const auto m = r.Find(path);
  ASSERT_EQ(m.has_value(), want.handle.has_value());
  if (!m) return;
  EXPECT_EQ(m->handle, *want.handle);
  EXPECT_EQ(m->params, want.params);
}

TEST(Router, SingleTemplatesAgainstPaths) {
  const struct {
    std::string_view tmpl, path;
    bool match;
    Params params;
  } cases[] = {
      {"/items/{id}", "/items/42", true, {{"id", "42"}}},
      {"/items/{id}", "/items/42/", false, {}},  // trailing slash counts
      {"/items/{id}", "/items/", false, {}},
      {"/items/{id}", "/Items/42", false, {}},  // letter case counts
      {"/items/{id}", "/items/42/x", false, {}},
      {"/items/{id}", "/v1/items/42", false, {}},  // no prefix or suffix matching
      {"/items/", "/items/", true, {}},
      {"/items/", "/items", false, {}},
      {"/a", "/a/", false, {}},
      {"/", "/", true, {}},
      {"/a.b/{x}", "/aXb/1", false, {}},  // literal text has no regex meaning
      {"/a.b/{x}", "/a.b/1", true, {{"x", "1"}}},
      {"/(x)+/{y}", "/(x)+/1", true, {{"y", "1"}}},
      // Matched in decoded form: an encoded "/" separates segments.
      {"/a/{x}", "/a/b%2Fc", false, {}},
      {"/a/{x}/{y}", "/a%2Fb/c", true, {{"x", "b"}, {"y", "c"}}},
      {"/a/b", "/a%2Fb", true, {}},
      {"/a b/{x}", "/a%20b/%C3%A4", true, {{"x", "\xc3\xa4"}}},
      {"/f/{n}", "/f/%FF", true, {{"n", "\xff"}}},  // bytes, not UTF-8
      {"/a/{x}", "/a/%zz", false, {}},              // invalid escape: no match
      {"/a/{x}", "/a/%4", false, {}},
      {"/code/{c:[0-9]{3}}", "/code/404", true, {{"c", "404"}}},
      {"/code/{c:[0-9]{3}}", "/code/4040", false, {}},
      {"/t/{at:\\d{2}:\\d{2}}", "/t/12:30", true, {{"at", "12:30"}}},  // colons in the pattern
      {"/f/{path:.*}", "/f/a/b/c", true, {{"path", "a/b/c"}}},
      {"/f/{path:.*}", "/f/", true, {{"path", ""}}},
      {"/f/{a:.+}/{b:.+}", "/f/1/2/3", true, {{"a", "1/2"}, {"b", "3"}}},  // greedy, leftmost
      {"/x/{v:(?:ab)+}", "/x/abab", true, {{"v", "abab"}}},
      {"/x/{v:a|b}", "/x/b", true, {{"v", "b"}}},
      {"/x/{v:a|b}c", "/x/bc", true, {{"v", "b"}}},  // the alternation stays inside its group
      {"/x/{v:a|b}c", "/x/a", false, {}},
      {"/x/{v:[(]}", "/x/(", true, {{"v", "("}}},  // "(" in a class is no group
      {"/x/{v:\\(}", "/x/(", true, {{"v", "("}}},
      {"/x/{v:\\Q(\\E}", "/x/(", true, {{"v", "("}}},
      {"/x/{v:[]a]}", "/x/]", true, {{"v", "]"}}},
      {"/x/{v:[[:digit:]]+}", "/x/12", true, {{"v", "12"}}},
      {"/x/{user-id}/{_}", "/x/7/8", true, {{"user-id", "7"}, {"_", "8"}}},
      {"/x/{v:(?i)abc}", "/x/ABC", true, {{"v", "ABC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl));
    Router r;
    ASSERT_EQ(r.Add(c.tmpl), 0u);
    EXPECT_TRUE(r.Valid(0));
    expectFind(r, c.path, c.match ? Want{0, c.params} : Want{});
  }
}

TEST(Router, BadTemplatesAreAcceptedAndNeverMatch) {
  const struct {
    std::string_view tmpl, path;  // `path` is what a lax reading would match
  } cases[] = {
      {"items/{id}", "items/1"},
      {"", ""},
      {"/a/{id", "/a/{id"},
      {"/a/{id", "/a/1"},
      {"/a/id}", "/a/id}"},
      {"/a/{}", "/a/1"},
      {"/a/{:[0-9]+}", "/a/1"},
      {"/a/{id:}", "/a/1"},
      {"/a/{x}/{x}", "/a/1/2"},  // a name twice
      {"/a/{id:[0-9}", "/a/1"},  // RE2 refuses it
      {"/a/{id:(x)}", "/a/x"},   // capturing groups
      {"/a/{id:(?P<n>x)}", "/a/x"},
      {"/a/{id:(?<n>x)}", "/a/x"},
      {"/a/{id:a(b)?}", "/a/a"},
      {"/a/{id:[(](x)}", "/a/(x"},
      {"/a/{id:\\((x)}", "/a/(x"},
      {"/a/{id:x)|(?:y}", "/a/y"},  // would close our group and escape it
      {"/a/{id:x\\}", "/a/x"},      // would escape our closing parenthesis
      {"/a/{id:[a}", "/a/a"},
      {"/a/{id:?:x}", "/a/x"},  // would turn the variable's group into a plain one
      {"/a/{id:?i}", "/a/"},    // would turn it into a flag setting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl));
    Router r;
    EXPECT_EQ(r.Add(c.tmpl), 0u);
    EXPECT_FALSE(r.Valid(0));
    expectFind(r, c.path, {});
  }
}

TEST(Router, FirstRegisteredMatchWins) {
  Router r;
  EXPECT_EQ(r.Add("/a/{bad"), 0u);
  EXPECT_EQ(r.Add("/a/{x}"), 1u);
  EXPECT_EQ(r.Add("/a/b"), 2u);
  EXPECT_EQ(r.Add("/a/{x}/c"), 3u);
  EXPECT_EQ(r.Add("/{any:.*}"), 4u);
  expectFind(r, "/a/b", {1, {{"x", "b"}}});  // the broken route is skipped, not fatal
  expectFind(r, "/a/b/c", {3, {{"x", "b"}}});
  expectFind(r, "/zzz", {4, {{"any", "zzz"}}});
  expectFind(r, "*", {});
  expectFind(r, "", {});
}

TEST(Router, FindFromAHandleWalksEveryMatchInOrder) {
  Router r;
  r.Add("/x/{id}");
  r.Add("/y");
  r.Add("/x/{id:[0-9]+}");
  r.Add("/x/{any:.*}");
  std::vector<std::size_t> handles;
  for (auto m = r.Find("/x/7"); m; m = r.Find("/x/7", m->handle + 1)) handles.push_back(m->handle);
  EXPECT_EQ(handles, (std::vector<std::size_t>{0, 2, 3}));
  expectFind(r, "/x/7", {0, {{"id", "7"}}});
  EXPECT_EQ(r.Find("/x/7", 3)->params, (std::map<std::string, std::string>{{"any", "7"}}));
  EXPECT_FALSE(r.Find("/x/7", 4));
  EXPECT_FALSE(r.Find("/x/7", 100));  // past the end: no match, no fault
}

// Templates whose variables take whole segments are matched without the
// regular expression; the same template with the default pattern spelt out
// goes through it. Both must agree on every path.
TEST(Router, SegmentTemplatesMatchAsTheirRegularExpressionDoes) {
  const std::pair<const char*, const char*> templates[] = {
      {"/echo/{id}", "/echo/{id:[^/]+}"},
      {"/a/{x}/b/{y}", "/a/{x:[^/]+}/b/{y:[^/]+}"},
      {"/{x}/", "/{x:[^/]+}/"},
      {"/kv/{key}/{v}", "/kv/{key:[^/]+}/{v:[^/]+}"},
  };
  const char* paths[] = {"/",         "/echo",       "/echo/",     "/echo/1",  "/echo/1/",
                         "/echo/a.b", "/echo//",     "/echo/1/2",  "/a/1/b/2", "/a/1/b/",
                         "/a//b/2",   "/a/1/b/2/",   "/x/",        "/x",       "//",
                         "/kv/k/v",   "/kv/k/",      "/kv/k",      "/health",  "/healthz",
                         "/echo/%2F", "/echo/a%20b", "/echo/\xff", "/a/1/c/2", "/ECHO/1"};
  for (const auto& [plain, spelt] : templates) {
    Router fast, slow;
    fast.Add(plain);
    slow.Add(spelt);
    ASSERT_TRUE(fast.Valid(0));
    ASSERT_TRUE(slow.Valid(0));
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(plain) + " against " + path);
      const auto a = fast.Find(path), b = slow.Find(path);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(a->params, b->params);
      }
    }
  }
}

// One map carried from match to match, as a server recycles it, ends up
// as a fresh Find's would be each time: texts replaced in place for the
// same names, rebuilt for others, untouched when nothing matches.
TEST(Router, FindIntoARecycledMapGivesWhatFindGives) {
  Router r;
  r.Add("/echo/{id}");
  r.Add("/kv/{b}/{a}");                   // names out of the map's order
  r.Add("/n/{b:[0-9]+}/{a:[a-z]+}/{c}");  // through the expression
  r.Add("/health");
  for (int i = 0; i < 10; ++i)
    r.Add("/many/{v" + std::to_string(i) + "}/{w" + std::to_string(i) + "}");
  r.Add("/wide/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}");  // more variables than fit inline
  r.Add("/wide/{a:x}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}");
  // Neighbours with as many variables under other names come in turns.
  const char* paths[] = {"/echo/1",     "/echo/2",
                         "/echo/a%20b", "/kv/k/v",
                         "/kv/k2/v2",   "/many/1/2",
                         "/kv/a/b",     "/echo/3",
                         "/n/7/abc/z",  "/n/8/def/y",
                         "/health",     "/echo/4",
                         "/nothing",    "/echo/%zz",
                         "/many/3/4",   "/wide/1/2/3/4/5/6/7/8/9/10",
                         "/echo/5",     "/wide/x/2/3/4/5/6/7/8/9/10",
                         "/kv/c/d",     "/n/9/ghi/x/"};
  std::map<std::string, std::string> params;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const Params before = params;
    const auto want = r.Find(path);
    const auto got = r.FindInto(path, 0, params);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(params, before);
      continue;
    }
    EXPECT_EQ(*got, want->handle);
    EXPECT_EQ(params, want->params);
  }
  // From a later handle, the later route's variables.
  ASSERT_EQ(r.FindInto("/wide/x/2/3/4/5/6/7/8/9/10", 15, params), std::optional<std::size_t>(15));
  EXPECT_EQ(params.at("a"), "x");
}

TEST(PercentDecode, DecodesEscapesAndRefusesBadOnes) {
  EXPECT_EQ(PercentDecode("/a%2Fb%2f%41+"), "/a/b/A+");
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
  EXPECT_EQ(PercentDecode(""), "");
  EXPECT_EQ(PercentDecode("%"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%g0"), std::nullopt);
}

}  // namespace
}  // namespace http
