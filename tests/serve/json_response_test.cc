#include "vesh/serve/json_response.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"

namespace {

using serve::JsonResponse;

TEST(JsonResponse, WritesCompactJsonWithItsContentType) {
  JsonResponse json;
  json.StartObject().Key("keys").StartArray().String("a").String("q\"\n\xe2\x82\xac").EndArray();
  json.Key("n").Int(-3).Key("u").Uint(18446744073709551615u).Key("d").Double(0.5);
  json.Key("t").Bool(true).Key("z").Null().Key("raw").RawValue(R"({"x":[1]})").EndObject();
  auto [res, err] = json.Done(201);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Headers.GetKeyValue("Content-Type"), "application/json");
  EXPECT_EQ(base::ReadAll(*res->Body).value,
            R"({"keys":["a","q\"\n)"
            "\xe2\x82\xac"
            R"("],"n":-3,"u":18446744073709551615,"d":0.5,"t":true,"z":null,"raw":{"x":[1]}})");
}

TEST(JsonResponse, MistakesBecomeErrorsNotBrokenJson) {
  const struct {
    const char* name;
    std::function<void(JsonResponse&)> write;
    std::string err;
  } cases[] = {
      {"nothing", [](JsonResponse&) {}, "serve: JSON response: incomplete"},
      {"open object", [](JsonResponse& j) { j.StartObject(); }, "serve: JSON response: incomplete"},
      {"key without value", [](JsonResponse& j) { j.StartObject().Key("a"); },
       "serve: JSON response: incomplete"},
      {"value for a key", [](JsonResponse& j) { j.StartObject().Int(1); },
       "serve: JSON response: a value where a key is due"},
      {"key in an array", [](JsonResponse& j) { j.StartArray().Key("a"); },
       "serve: JSON response: a key outside an object"},
      {"key at the top", [](JsonResponse& j) { j.Key("a"); },
       "serve: JSON response: a key outside an object"},
      {"two keys", [](JsonResponse& j) { j.StartObject().Key("a").Key("b"); },
       "serve: JSON response: a key where a value is due"},
      {"object end for an array", [](JsonResponse& j) { j.StartArray().EndObject(); },
       "serve: JSON response: an object end where none can end"},
      {"object end after a key", [](JsonResponse& j) { j.StartObject().Key("a").EndObject(); },
       "serve: JSON response: an object end where none can end"},
      {"array end at the top", [](JsonResponse& j) { j.Int(1).EndArray(); },
       "serve: JSON response: an array end where none can end"},
      {"second top-level value", [](JsonResponse& j) { j.Int(1).Int(2); },
       "serve: JSON response: a second top-level value"},
      {"string not UTF-8", [](JsonResponse& j) { j.StartArray().String("a\xff").EndArray(); },
       "serve: JSON response: a string that is not UTF-8"},
      {"key not UTF-8", [](JsonResponse& j) { j.StartObject().Key("\xc3").Int(1).EndObject(); },
       "serve: JSON response: a key that is not UTF-8"},
      {"not finite", [](JsonResponse& j) { j.Double(std::numeric_limits<double>::infinity()); },
       "serve: JSON response: a number that is not finite"},
      {"first mistake sticks",
       [](JsonResponse& j) { j.StartArray().Key("a").EndObject().EndArray(); },
       "serve: JSON response: a key outside an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonResponse json;
    c.write(json);
    auto [res, err] = json.Done();
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(err.message(), c.err);
  }
}

TEST(JsonResponse, CanEncodeTellsUtf8) {
  EXPECT_TRUE(JsonResponse::CanEncode(""));
  EXPECT_TRUE(JsonResponse::CanEncode("plain"));
  EXPECT_TRUE(JsonResponse::CanEncode("\xe2\x82\xac and \xf0\x9f\x98\x80"));
  EXPECT_TRUE(JsonResponse::CanEncode(std::string("nul\0inside", 10)));
  EXPECT_FALSE(JsonResponse::CanEncode("\xff"));
  EXPECT_FALSE(JsonResponse::CanEncode("cut \xe2\x82"));  // truncated at the end
  EXPECT_FALSE(JsonResponse::CanEncode("\xc0\xaf"));      // overlong "/"
  EXPECT_FALSE(JsonResponse::CanEncode("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
