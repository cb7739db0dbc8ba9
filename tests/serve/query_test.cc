#include "vesh/serve/query.h"

#include <cstdint>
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
    EXPECT_EQ(err.kind(), base::ErrorKind::kMalformed);  // answered 400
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

TEST(QueryValue, TakesTheLastValueOrTheFallback) {
  const protocol::Parameters query = {{"tag", {"a", "b"}}, {"empty", {""}}, {"none", {}}};
  EXPECT_EQ(serve::QueryValue(query, "tag"), "b");
  EXPECT_EQ(serve::QueryValue(query, "empty", "x"), "");  // present, though empty
  EXPECT_EQ(serve::QueryValue(query, "none", "x"), "x");
  EXPECT_EQ(serve::QueryValue(query, "missing", "x"), "x");
  EXPECT_EQ(serve::QueryValue(query, "missing"), "");
}

TEST(QueryInt, ReadsWholeNumbersInTheirRange) {
  const struct {
    std::string text;
    std::int64_t want;
  } good[] = {{"1", 1}, {"100", 100}, {"007", 7}, {"50", 50}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto [n, err] = serve::QueryInt({{"limit", {"3", c.text}}}, "limit", 20, 1, 100);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, c.want);
  }
  EXPECT_EQ(serve::QueryInt({}, "limit", 20, 1, 100).value, 20);
  EXPECT_EQ(serve::QueryInt({}, "limit", -5, 1, 100).value, -5);  // the fallback is not checked
  EXPECT_EQ(serve::QueryInt({{"o", {"-9223372036854775808"}}}, "o", 0).value, INT64_MIN);

  for (const std::string bad :
       {"0", "101", "", "x", "1.5", "+1", " 1", "1 ", "-", "1e2", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto [n, err] = serve::QueryInt({{"limit", {bad}}}, "limit", 20, 1, 100);
    EXPECT_EQ(err.message(),
              "serve: query parameter \"limit\" must be a whole number from 1 to "
              "100, not \"" +
                  bad + "\"");
    EXPECT_EQ(err.kind(), base::ErrorKind::kMalformed);
  }
  EXPECT_EQ(serve::QueryInt({{"n", {"x"}}}, "n", 0).err.message(),
            "serve: query parameter \"n\" must be a whole number, not \"x\"");
}

}  // namespace
