/*
 * Checks the JSON reader that fills a plugin's variables from a described object. A JsonObject
 * description ties member names to pointers, with limits and nested descriptions; DecodeJsonObject
 * checks the text against it and writes through those pointers. Failures fall into groups that
 * StatusFor turns into a status: malformed text gives 400, well-formed text that breaks the
 * description gives 422, and a faulty description gives 500. ReadJsonBody puts a byte limit on a
 * request's body in front of this, and a body over it gives 413.
 */
#include "vesh/serve/json_body.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/responses.h"

namespace {

using namespace std::string_literals;
using serve::Presence;

struct Item {
  std::string name;
  std::int64_t qty = 0;
};

// A field of every kind the reader fills, each starting from a value no
// input below writes, so that an untouched field shows.
struct Fields {
  std::string title = "unset", body = "unset", author = "unset";
  bool pinned = false;
  std::int64_t count = -1, authorAge = -1;
  double score = -1;
  std::vector<std::string> tags{"unset"};
  std::vector<std::int64_t> ids;
  std::vector<bool> flags;
  std::vector<double> weights;
  std::vector<Item> items;
};

// Builds the description over one Fields and points into it, so f must outlive the result. Length
// and Range limit the member named just before them, both ends included; Length counts characters
// of a string but elements of an array. A member without kRequired may be missing or null.
serve::JsonObject describe(Fields& f) {
  serve::JsonObject author;
  author.String("name", &f.author, Presence::kRequired).Int("age", &f.authorAge);
  serve::JsonObject o;
  o.String("title", &f.title, Presence::kRequired)
      .Length(1, 5)
      .String("body", &f.body)
      .Bool("pinned", &f.pinned)
      .Int("count", &f.count)
      .Range(0, 10)
      .Double("score", &f.score)
      .StringArray("tags", &f.tags)
      .Length(0, 3)
      .IntArray("ids", &f.ids)
      .BoolArray("flags", &f.flags)
      .DoubleArray("weights", &f.weights)
      .Object("author", author)
      .ObjectArray("items", [&f] {
        // Called for each array element, so that each gets a fresh Item. Growing the vector may
        // move the earlier items, so the pointers handed out here hold only until the next call.
        Item& item = f.items.emplace_back();
        return serve::JsonObject()
            .String("name", &item.name, Presence::kRequired)
            .Int("qty", &item.qty);
      });
  return o;
}

TEST(DecodeJsonObject, FillsEveryKindOfField) {
  Fields f;
  // The space before the object and the newline after it are allowed; only other text after the
  // value is an error.
  const base::Error err = serve::DecodeJsonObject(
      R"( {"title":"caf\u00e9","body":"b","pinned":true,"count":10,"score":-2.5e-1,
           "tags":["x","y"],"ids":[-9223372036854775808,0,7],"flags":[true,false],
           "weights":[1,0.5],"author":{"name":"ann","age":40},
           "items":[{"name":"a","qty":2},{"name":"b"}]} )"
      "\n",
      describe(f));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(f.title, "caf\xc3\xa9");
  EXPECT_EQ(f.body, "b");
  EXPECT_TRUE(f.pinned);
  EXPECT_EQ(f.count, 10);
  EXPECT_EQ(f.score, -0.25);
  EXPECT_EQ(f.tags, (std::vector<std::string>{"x", "y"}));
  // The lowest 64-bit value is in range, though its digits without the sign are one more than the
  // type can hold.
  EXPECT_EQ(f.ids, (std::vector<std::int64_t>{INT64_MIN, 0, 7}));
  EXPECT_EQ(f.flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.weights, (std::vector<double>{1, 0.5}));
  EXPECT_EQ(f.author, "ann");
  EXPECT_EQ(f.authorAge, 40);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[0].name, "a");
  EXPECT_EQ(f.items[0].qty, 2);
  EXPECT_EQ(f.items[1].name, "b");
  EXPECT_EQ(f.items[1].qty, 0);
}

TEST(DecodeJsonObject, AbsentOrNullOptionalMembersLeaveTheirFields) {
  for (const std::string json : {R"({"title":"a"})", R"({"body":null,"title":"a","tags":null})"}) {
    SCOPED_TRACE(json);
    Fields f;
    // The second input has null for two optional members, which counts as leaving them out; a null
    // title would be an error.
    ASSERT_FALSE(serve::DecodeJsonObject(json, describe(f)));
    EXPECT_EQ(f.title, "a");
    EXPECT_EQ(f.body, "unset");
    EXPECT_EQ(f.tags, std::vector<std::string>{"unset"});
    EXPECT_EQ(f.author, "unset");  // a nested required member counts only when its object is there
  }
  // Length counts characters, not bytes; empty arrays replace what was there.
  Fields f;
  // The title is five characters of three bytes each: counted as 15 it would fail the limit of 5.
  // The empty array is valid for tags, whose lowest length is 0.
  ASSERT_FALSE(serve::DecodeJsonObject(
      "{\"title\":\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\",\"tags\":[]}",
      describe(f)));
  EXPECT_TRUE(f.tags.empty());
}

TEST(DecodeJsonObject, ErrorsNameTheMemberAndWhatWasExpected) {
  using base::ErrorKind;
  // Offsets count from 0. The object {"title":"a"} takes 13 bytes, so a second object is reported
  // at 13, junk behind a space at 14, and the text cut before its last brace at 12. Paths join
  // members with a dot and give elements a zero-based index, as in items[1].name. The s suffix
  // keeps the NUL byte of one input, where a plain literal would end the string.
  const struct {
    std::string json, err;
    ErrorKind kind;
  } cases[] = {
      // Not one object with nothing after it: 400.
      {"", "json: expected an object, got nothing", ErrorKind::kMalformed},
      {" \r\n\t", "json: expected an object, got nothing", ErrorKind::kMalformed},
      {R"({"title":"a"} junk)", "json: unexpected text after the value at offset 14",
       ErrorKind::kMalformed},
      {R"({"title":"a"}{})", "json: unexpected text after the value at offset 13",
       ErrorKind::kMalformed},
      {"{\"title\":\"a\"}\0"s, "json: unexpected text after the value at offset 13",
       ErrorKind::kMalformed},
      {R"({"title":"a",})", "json: syntax error at offset 13: missing a name for object member",
       ErrorKind::kMalformed},
      {R"({"title":"a")",
       "json: syntax error at offset 12: missing a comma or '}' after an object member",
       ErrorKind::kMalformed},
      {"{\"title\":\"\xff\"}", "json: syntax error at offset 10: invalid encoding in string",
       ErrorKind::kMalformed},
      {R"({"title":"a","score":1e400})",
       "json: syntax error at offset 21: number too big to be stored in double",
       ErrorKind::kMalformed},
      {R"({'title':1})", "json: syntax error at offset 1: missing a name for object member",
       ErrorKind::kMalformed},
      // Well-formed, but not what the description asks for: 422.
      {"[1]", "json: expected an object, got an array", ErrorKind::kInvalid},
      {"null", "json: expected an object, got null", ErrorKind::kInvalid},
      {"{}", R"(json: member "title" is required)", ErrorKind::kInvalid},
      {R"({"title":null})",
       R"(json: member "title": expected a string of 1 to 5 characters, got null)",
       ErrorKind::kInvalid},
      {R"({"title":""})",
       R"(json: member "title": expected a string of 1 to 5 characters, got 0 characters)",
       ErrorKind::kInvalid},
      {R"({"title":"abcdef"})",
       R"(json: member "title": expected a string of 1 to 5 characters, got 6 characters)",
       ErrorKind::kInvalid},
      {R"({"title":"a","Title":"b"})", R"(json: unknown member "Title")", ErrorKind::kInvalid},
      {R"({"title":"a","title":"b"})", R"(json: member "title" appears twice)",
       ErrorKind::kInvalid},
      {R"({"title":"a","pinned":"yes"})",
       R"(json: member "pinned": expected a boolean, got a string)", ErrorKind::kInvalid},
      {R"({"title":"a","count":1.5})",
       R"(json: member "count": expected an integer from 0 to 10, got a number with a fraction or an exponent)",
       ErrorKind::kInvalid},
      {R"({"title":"a","count":1.0})",
       R"(json: member "count": expected an integer from 0 to 10, got a number with a fraction or an exponent)",
       ErrorKind::kInvalid},
      {R"({"title":"a","count":11})",
       R"(json: member "count": expected an integer from 0 to 10, got the number 11)",
       ErrorKind::kInvalid},
      {R"({"title":"a","count":-1})",
       R"(json: member "count": expected an integer from 0 to 10, got the number -1)",
       ErrorKind::kInvalid},
      {R"({"title":"a","count":"3"})",
       R"(json: member "count": expected an integer from 0 to 10, got a string)",
       ErrorKind::kInvalid},
      {R"({"title":"a","ids":[9223372036854775808]})",
       R"(json: member "ids[0]": expected an integer, got the number 9223372036854775808)",
       ErrorKind::kInvalid},
      {R"({"title":"a","ids":[1,123456789012345678901234]})",
       R"(json: member "ids[1]": expected an integer, got a number past the 64-bit range)",
       ErrorKind::kInvalid},
      {R"({"title":"a","score":true})", R"(json: member "score": expected a number, got a boolean)",
       ErrorKind::kInvalid},
      {R"({"title":"a","tags":"x"})",
       R"(json: member "tags": expected an array of 0 to 3 elements, got a string)",
       ErrorKind::kInvalid},
      {R"({"title":"a","tags":["x",1]})",
       R"(json: member "tags[1]": expected a string, got a number)", ErrorKind::kInvalid},
      {R"({"title":"a","tags":["a","b","c","d"]})",
       R"(json: member "tags": expected an array of 0 to 3 elements, got an array of 4 elements)",
       ErrorKind::kInvalid},
      {R"({"title":"a","flags":[true,null]})",
       R"(json: member "flags[1]": expected a boolean, got null)", ErrorKind::kInvalid},
      {R"({"title":"a","weights":[{}]})",
       R"(json: member "weights[0]": expected a number, got an object)", ErrorKind::kInvalid},
      {R"({"title":"a","author":[]})", R"(json: member "author": expected an object, got an array)",
       ErrorKind::kInvalid},
      {R"({"title":"a","author":{}})", R"(json: member "author.name" is required)",
       ErrorKind::kInvalid},
      {R"({"title":"a","author":{"name":"x","nmae":1}})", R"(json: unknown member "author.nmae")",
       ErrorKind::kInvalid},
      {R"({"title":"a","items":[{"name":"x"},{"qty":1}]})",
       R"(json: member "items[1].name" is required)", ErrorKind::kInvalid},
      {R"({"title":"a","items":[1]})",
       R"(json: member "items[0]": expected an object, got a number)", ErrorKind::kInvalid},
      {R"({"title":"a","items":{}})", R"(json: member "items": expected an array, got an object)",
       ErrorKind::kInvalid},
  };
  // For an integer, 1.0 is refused by its spelling although its value is whole.
  // 9223372036854775808 is one past the highest signed 64-bit value and is still quoted in the
  // message; the 24-digit number gets a general wording instead. A double that overflows is
  // treated differently: 1e400 already fails as a syntax error, so its kind is kMalformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Fields f;
    const base::Error err = serve::DecodeJsonObject(c.json, describe(f));
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(err.kind(), c.kind);
  }
}

TEST(DecodeJsonObject, DeepNestingCostsNoStack) {
  Fields f;
  // A reader that takes a call frame for each level could exhaust the stack on 200000 of them.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(serve::DecodeJsonObject(R"({"title":"a","body":)" + deep + "}", describe(f)).message(),
            R"(json: member "body": expected a string, got an array)");
  std::string other = R"({"title":"a","x":)" + deep + "}";
  serve::JsonObject lenient = describe(f);
  lenient.AllowOtherMembers();
  EXPECT_FALSE(serve::DecodeJsonObject(other, lenient));
  // The brackets are never closed, so the text ends at offset 200000. This syntax error wins over
  // the wrong type: a complete array here would be refused as "expected an object, got an array".
  EXPECT_EQ(serve::DecodeJsonObject(std::string(200000, '['), lenient).message(),
            "json: syntax error at offset 200000: invalid value");
}

TEST(DecodeJsonObject, LimitOnTheWrongMemberIsThePluginsFault) {
  std::string s;
  bool b = false;
  const struct {
    serve::JsonObject desc;
    std::string err;
  } cases[] = {
      {serve::JsonObject().String("s", &s).Range(1, 2),
       R"(json: Range does not apply to member "s")"},
      {serve::JsonObject().Bool("b", &b).Length(1, 2),
       R"(json: Length does not apply to member "b")"},
      {serve::JsonObject().Length(1, 2), "json: Length before any member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The description's own error must come before any complaint about the input: for the second
    // and third description s would be an unknown member, yet the message names the misplaced
    // limit. The chained calls return no error, so it first shows here.
    const base::Error err = serve::DecodeJsonObject(R"({"s":"x"})", c.desc);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(serve::StatusFor(err), 500);
  }
}

TEST(ReadJsonBody, ReadsTheBodyWithinItsLimit) {
  Fields f;
  protocol::Request req;
  req.Body = std::make_shared<base::StringInputStream>(R"({"title":"hi"})");
  // The body is exactly 14 bytes, and a limit of 14 lets it through; 13 below does not.
  EXPECT_FALSE(serve::ReadJsonBody(req, describe(f), 14));
  EXPECT_EQ(f.title, "hi");

  req.Body = std::make_shared<base::StringInputStream>(R"({"title":"hi"})");
  const base::Error err = serve::ReadJsonBody(req, describe(f), 13);
  EXPECT_EQ(err.message(), "serve: body over 13 bytes");
  EXPECT_EQ(serve::StatusFor(err), 413);

  // Body is left as the request creates it; with nothing to read the status is 400, as for empty
  // text.
  protocol::Request empty;
  EXPECT_EQ(serve::StatusFor(serve::ReadJsonBody(empty, describe(f))), 400);
}

TEST(MemberError, ReadsAsTheReadersOwn) {
  // The second argument completes the sentence after "expected", so a check the plugin makes
  // itself reads like the reader's and gives 422 too.
  const base::Error err = serve::MemberError("tags[2]", "a tag of letters");
  EXPECT_EQ(err.message(), R"(json: member "tags[2]": expected a tag of letters)");
  EXPECT_EQ(serve::StatusFor(err), 422);
}

}  // namespace
