/*
 * Checks how integers are parsed from environment text and how they are bound to fields through a
 * primary and a fallback variable name. The parser tests are tables of accepted values and of
 * refusals with their exact reasons. The binding tests share a fixture that clears the variables,
 * gives two fields a known starting value and binds them in a fixed order. That order matters,
 * because binding ends at the first bad value and leaves later fields alone.
 */
#include "vesh/config/internal/env_binder.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/scoped_env.h"

namespace config {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The prefix picks the base: 0x20 is 2 * 16 = 32 and 010 is 8. The limits are tried in each
// notation; a leading 0 and 21 octal sevens make 63 one bits, which is kMax.
TEST(ParseEnvInt, AcceptsDecimalHexAndOctalWithASign) {
  const struct {
    std::string_view in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"0x20", 32},
      {"0X1f", 31},
      {"-0xA", -10},
      {"010", 8},
      {"-010", -8},
      {"00", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
      {"0x00000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [value, err] = parseEnvInt(c.in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(value, c.want);
  }
}

// The range is not symmetric: 9223372036854775808 is refused, while the same digits with a minus
// sign are accepted as kMin. A leading 0 means octal, so 08 is a syntax error and not eight.
TEST(ParseEnvInt, RejectsEverythingElseWithItsReason) {
  const struct {
    std::string_view in, reason;
  } cases[] = {
      {"", "empty value"},
      {" 5", "invalid syntax"},
      {"5 ", "invalid syntax"},
      {"\t5", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+-5", "invalid syntax"},
      {"--5", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0x-1", "invalid syntax"},
      {"0xg", "invalid syntax"},
      {"08", "invalid syntax"},
      {"0b101", "invalid syntax"},
      {"0o17", "invalid syntax"},
      {"1_000", "invalid syntax"},
      {"1,000", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"-0x8000000000000001", "value out of range"},
      {"01000000000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [value, err] = parseEnvInt(c.in);
    EXPECT_EQ(err.message(), c.reason);
  }
}

class BindEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    // Variables inherited from the caller would otherwise decide the results.
    for (const char* name : {"TT_ALPHA", "ALPHA", "TT_BETA", "BETA"}) env_.Unset(name);
  }

  // Binds straight into the members through their addresses, Alpha before Beta.
  base::Error bind() {
    const EnvBinding bindings[] = {
        {"Alpha", "ALPHA", &alpha_},
        {"Beta", "BETA", &beta_},
    };
    return bindEnv("tt", bindings);  // the primary name is upper-cased: TT_ALPHA
  }

  ScopedEnv env_;
  // Not zero, so a field that was left alone can be told from one that was set to 0.
  std::int64_t alpha_ = 7;
  std::int64_t beta_ = 7;
};

TEST_F(BindEnvTest, PrimaryVariableFirstThenFallback) {
  const struct {
    const char *primary, *fallback;
    std::int64_t want;
  } cases[] = {
      {nullptr, nullptr, 7},  // both unset: the field keeps its value
      {"1", nullptr, 1},
      {nullptr, "2", 2},
      {"1", "2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.primary ? c.primary : "unset") << " / "
                                    << (c.fallback ? c.fallback : "unset"));
    // Undoes the previous row; the variables are likewise set or unset in every row, so none
    // carries over.
    alpha_ = 7;
    c.primary ? env_.Set("TT_ALPHA", c.primary) : env_.Unset("TT_ALPHA");
    c.fallback ? env_.Set("ALPHA", c.fallback) : env_.Unset("ALPHA");
    ASSERT_FALSE(bind());
    EXPECT_EQ(alpha_, c.want);
  }
}

TEST_F(BindEnvTest, EmptyPrimaryCountsAsSetAndFails) {
  env_.Set("TT_ALPHA", "");
  env_.Set("ALPHA", "3");
  env_.Set("TT_BETA", "4");
  const base::Error err = bind();
  EXPECT_EQ(err.message(),
            R"(env: variable "TT_ALPHA" for field Alpha: cannot parse "" as int64: empty value)");
  // The usable fallback "3" is not consulted, because an empty primary is still set.
  EXPECT_EQ(alpha_, 7);
  EXPECT_EQ(beta_, 7);  // the binding stopped at the first bad value
}

TEST_F(BindEnvTest, ErrorFromFallbackNamesThePrimaryVariable) {
  env_.Set("TT_ALPHA", "0x10");
  env_.Set("BETA", " 5");
  const base::Error err = bind();
  EXPECT_EQ(
      err.message(),
      R"(env: variable "TT_BETA" for field Beta: cannot parse " 5" as int64: invalid syntax)");
  EXPECT_EQ(alpha_, 16);  // fields before the bad one keep their bound values
  EXPECT_EQ(beta_, 7);
}

}  // namespace
}  // namespace config
