#include "vesh/serve/query.h"

#include <string>

#include <gtest/gtest.h>

#include "vesh/protocol/protocol.h"

namespace {

TEST(ParseQuery, DecodesFormStyleQueries) {
  const struct {
    std::string query;
    protocol::Parameters want;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", {"1"}}}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"prefix=a%2Fb&limit=10", {{"limit", {"10"}}, {"prefix", {"a/b"}}}},
      {"q=a+b%2Bc", {{"q", {"a b+c"}}}},  // "+" is a space, "%2B" the plus
      {"flag&empty=&=nameless", {{"", {"nameless"}}, {"empty", {""}}, {"flag", {""}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"a=b=c", {{"a", {"b=c"}}}},
      {"%41%42=%e2%82%AC", {{"AB", {"\xe2\x82\xac"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [params, err] = serve::ParseQuery(c.query);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(params, c.want);
  }
}

TEST(ParseQuery, RefusesBadEscapes) {
  for (const std::string bad : {"a=%zz", "a=%4", "a=%", "%g1=x", "ok=1&b=1%"}) {
    SCOPED_TRACE(bad);
    auto [params, err] = serve::ParseQuery(bad);
    const std::string part =
        bad.substr(bad.rfind('&') == std::string::npos ? 0 : bad.rfind('&') + 1);
    EXPECT_EQ(err.message(), "serve: invalid escape in query part \"" + part + "\"");
    EXPECT_TRUE(params.empty());
  }
}

TEST(QueryParams, TakesThePartAfterTheFirstQuestionMark) {
  protocol::Request req;
  req.Path = "/kv?prefix=a?b&limit=2";
  auto [params, err] = serve::QueryParams(req);
  ASSERT_FALSE(err);
  EXPECT_EQ(params, (protocol::Parameters{{"limit", {"2"}}, {"prefix", {"a?b"}}}));
  req.Path = "/kv";
  EXPECT_TRUE(serve::QueryParams(req).value.empty());
  req.Path = "/kv?";
  EXPECT_TRUE(serve::QueryParams(req).value.empty());
}

}  // namespace
