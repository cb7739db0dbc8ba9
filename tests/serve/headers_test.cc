/*
 * Checks that header lookups ignore letter case in both the stored name and the name asked for:
 * Header gives the first value found, or an empty string, and HeaderValues gathers the values of
 * all spellings.
 */
#include "vesh/serve/headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/protocol/protocol.h"

namespace {

TEST(Header, FindsANameInAnyLetterCase) {
  protocol::Headers h;
  h.SetKeyValues("Content-Type", {"application/json", "text/plain"});
  h.SetKeyValue("x-lower", "l");
  h.SetKeyValues("X-Empty", {});
  h.SetKeyValue("x-empty", "later");
  const struct {
    std::string name, want;
  } cases[] = {
      {"Content-Type", "application/json"},  // the reader's spelling: the first value
      {"content-type", "application/json"},
      {"CONTENT-TYPE", "application/json"},
      {"X-Lower", "l"},
      {"X-Empty", "later"},  // a key without values is passed over
      {"Content-Typ", ""},
      {"Missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve::Header(h, c.name), c.want);
  }
}

TEST(HeaderValues, CollectsEverySpelling) {
  protocol::Headers h;
  h.SetKeyValues("Accept", {"a", "b"});
  h.SetKeyValue("accept", "c");
  h.SetKeyValue("Accepts", "no");
  // The values of Accept and accept join in that order; Accepts only starts with the name and must
  // stay out.
  EXPECT_EQ(serve::HeaderValues(h, "ACCEPT"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(serve::HeaderValues(h, "Missing").empty());
}

}  // namespace
