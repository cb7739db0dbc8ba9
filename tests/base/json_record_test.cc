/*
 * Checks the decoder that fills C++ fields from the members of one JSON object, guided by a record
 * that maps keys to pointers, raw readers or nested records. Most tests call decode(), which
 * describes a Sample and runs DecodeJsonRecord on it, and then compare the fields with their
 * starting values. Two kinds of failure are kept apart: malformed or cut-off text changes no
 * field, while a value of the wrong type is reported only after the rest of the object has been
 * decoded. Records hold pointers to their targets, so the targets must outlive each decode.
 */
#include "vesh/base/json_record.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/error.h"

namespace base {
namespace {

// The fields of a sample record, filled with recognisable starting values so
// that a test can tell "left as it was" from "set to zero".
struct Sample {
  std::int64_t size = 7;
  std::int64_t count = 7;
  std::string name = "start";
  std::vector<std::string> levels;  // every raw text the "level" reader received
  // major and label are targets of the nested record Inner; they lie flat here so that one object
  // holds all the results.
  std::int64_t major = 7;
  std::string label = "start";
};

// The record keeps pointers into s, and the raw reader captures s by reference, so s must outlive
// the returned record. inner has to be complete before it is moved into the outer record.
JsonRecord describe(Sample& s) {
  JsonRecord inner("Inner");
  inner.Int64("major", &s.major).String("label", &s.label);
  JsonRecord record("Sample");
  record.Int64("size", &s.size)
      .Int64("count", &s.count)
      .String("name", &s.name)
      .Raw("level",
           [&s](std::string_view raw) {
             s.levels.emplace_back(raw);
             return Error();
           })
      .Record("inner", std::move(inner));
  return record;
}

Error decode(std::string_view text, Sample& s) { return DecodeJsonRecord(text, describe(s)); }

// Each row lists the whole state afterwards, with 7 and "start" for fields the document must not
// touch. The row with 9223372036854775807 holds both ends of int64; they must be read as integers,
// since a double would round the upper one to 9223372036854775808.
TEST(DecodeJsonRecord, FillsFieldsFromMembers) {
  const struct {
    std::string_view doc;
    std::int64_t size, count;
    std::string_view name;
    std::int64_t major;
    std::string_view label;
  } cases[] = {
      {"{}", 7, 7, "start", 7, "start"},
      {" \n{ \"size\" : 5 ,\t\"count\":-1 }\n", 5, -1, "start", 7, "start"},
      {R"({"name": "a\"b\u00e9\n"})", 7, 7, "a\"b\xc3\xa9\n", 7, "start"},
      {R"({"size": -0, "count": 0})", 0, 0, "start", 7, "start"},
      {R"({"size": 9223372036854775807, "count": -9223372036854775808})",
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), "start",
       7, "start"},
      // Key matching: exact, any letter case; an underscore makes another name.
      {R"({"SIZE": 1, "Count": 2, "naME": "x", "si_ze": 3})", 1, 2, "x", 7, "start"},
      // Null leaves every kind of field as it was.
      {R"({"size": null, "name": null, "inner": null})", 7, 7, "start", 7, "start"},
      // The last member selecting a field wins, whatever the case of its name.
      {R"({"count": 1, "count": 4})", 7, 4, "start", 7, "start"},
      {R"({"count": 4, "COUNT": 1})", 7, 1, "start", 7, "start"},
      // Unknown members are skipped whatever they hold, including names that
      // fields use one level down.
      {R"({"x": {"size": 9, "a": [1, {"count": [], "b": {}}], "c": null}, "size": 2})", 2, 7,
       "start", 7, "start"},
      {R"({"y": [[["size"]]], "z": "}", "count": 3})", 7, 3, "start", 7, "start"},
      // Nested records follow the same rules.
      {R"({"inner": {"MAJOR": 3, "label": "L", "size": 8, "extra": [1]}, "size": 4})", 4, 7,
       "start", 3, "L"},
      {R"({"inner": {}, "inner": {"major": 1}})", 7, 7, "start", 1, "start"},
      // Only the first value counts; what follows is never examined.
      {R"({"size": 1} {"size": 2})", 1, 7, "start", 7, "start"},
      {"{\"size\": 1}]]] not json \xff", 1, 7, "start", 7, "start"},
      // A null document changes nothing and is no error.
      {"null", 7, 7, "start", 7, "start"},
      {" null {\"size\": 1}", 7, 7, "start", 7, "start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    const Error err = decode(c.doc, s);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.major, c.major);
    EXPECT_EQ(s.label, c.label);
  }
}

// JSON's grammar sets no limit on a number's size and lets a \u escape name
// any code unit; a value that no double holds, or half of a surrogate pair,
// is well-formed. A skipped member must be skipped whatever it holds.
TEST(DecodeJsonRecord, NumbersBeyondADoubleAndLoneSurrogatesAreWellFormed) {
  // A 1 with 400 zeros passes the largest double, about 1.8e308, without using an exponent.
  const std::string hugeInteger = "1" + std::string(400, '0');
  const struct {
    std::string doc;
    std::string_view name;   // the "name" field afterwards
    std::string_view error;  // empty: none
  } cases[] = {
      {R"({"x": 1e400, "size": 2})", "start", ""},
      {R"({"x": [-1E+400, 0.5e309, 1e-400], "size": 2})", "start", ""},
      {R"({"x": )" + hugeInteger + R"(, "size": 2})", "start", ""},
      {R"({"x": -)" + hugeInteger + ".5e400" + R"(, "size": 2})", "start", ""},
      {R"({"x": "\ud800", "size": 2})", "start", ""},
      {R"({"x": {"y": "\uDBFF\u0041\ud800\ud800"}, "size": 2})", "start", ""},
      {R"({"x": "\\ud800 \ud800", "size": 2})", "start", ""},
      // A field that takes the value: a lone half reads as U+FFFD, a pair as
      // its character; a number too large for int64 is a type error.
      {R"({"name": "a\ud800b\udc00c", "size": 2})",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c",
       ""},
      {R"({"name": "\ud83d\ude00\\ud800", "size": 2})", "\xf0\x9f\x98\x80\\ud800", ""},
      {R"({"size": 2, "count": 1e400})", "start",
       R"(json: cannot decode number 1e400 into field "count" of type int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 60));
    Sample s;
    const Error err = decode(c.doc, s);
    EXPECT_EQ(err.message(), c.error);
    // In the rows with a member x, size comes after it, so a 2 here proves that the skip ended at
    // the right place.
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.count, 7);
  }
  // Many of them cost time in proportion: each is rewritten in place.
  std::string many = R"({"x": [)";
  for (int i = 0; i < 100000; ++i) many += R"(1e400, "\ud800", )";
  // The loop leaves a comma at the end, which JSON forbids before a bracket, so a plain 0 closes
  // the array.
  many += R"(0], "size": 2})";
  Sample big;
  EXPECT_FALSE(decode(many, big));
  EXPECT_EQ(big.size, 2);
  // A raw reader gets the text as written, and malformed text stays malformed.
  Sample s;
  ASSERT_FALSE(decode(R"({"level": [1e400, "\ud800"]})", s));
  EXPECT_EQ(s.levels, std::vector<std::string>{R"([1e400, "\ud800"])"});
  EXPECT_EQ(decode(R"({"x": 1e400)", s).kind(), ErrorKind::kUnexpectedEnd);
  // Offsets count bytes from 0 in the text as given: the number starts at 6 and the stray x stands
  // at 11.
  EXPECT_EQ(decode(R"({"x": 1e400x})", s).message(),
            "json: syntax error at offset 11: expected ',' or '}' after an object member");
  // The closing quote stands where the fourth hex digit should be, and the offset names the
  // backslash that began the escape, not the quote.
  EXPECT_EQ(decode(R"({"x": "\ud80"})", s).message(),
            "json: syntax error at offset 7: invalid hexadecimal digits in a \\u escape");
}

// With id registered before ID, the key "ID" matches both when case is ignored, yet it must set
// upper. The search for an exact name therefore has to cover all fields before a case-insensitive
// match may be taken.
TEST(DecodeJsonRecord, ExactKeyBeatsCaseInsensitiveMatch) {
  std::int64_t lower = 0, upper = 0;
  JsonRecord record("Ids");
  record.Int64("id", &lower).Int64("ID", &upper);
  const struct {
    std::string_view doc;
    std::int64_t lower, upper;
  } cases[] = {
      {R"({"ID": 1})", 0, 1},
      {R"({"id": 1})", 1, 0},
      {R"({"Id": 1})", 1, 0},  // no exact match: the first field in order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // One record with pointers to these two variables serves all rows, so a value left from the
    // row before would spoil the next check.
    lower = upper = 0;
    ASSERT_FALSE(DecodeJsonRecord(c.doc, record));
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

// Whitespace around the value is cut off, but whitespace inside it stays, as in "[ ]". A raw
// reader also receives null, which the other kinds of field pass over. The bracket inside the
// string "]" must not end the array around it.
TEST(DecodeJsonRecord, RawReaderGetsValueTextExactlyAsWritten) {
  const struct {
    std::string_view doc, raw;
  } cases[] = {
      {R"({"level":"debug"})", R"("debug")"},
      {"{\"level\" \n:\t \" Debug \" \r\n}", R"(" Debug ")"},
      {R"({"LEVEL": 7})", "7"},
      {R"({"level": -1.5e+3, "size": 1})", "-1.5e+3"},
      {R"({"level": true})", "true"},
      {R"({"level": null})", "null"},
      {R"({"level": "a\"}\\"})", R"("a\"}\\")"},
      {R"({"level": {"a": [1, {"b": "]"}]} })", R"({"a": [1, {"b": "]"}]})"},
      {R"({"level": [ ] ,"size":1})", "[ ]"},
      {R"({"level":{}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    ASSERT_FALSE(decode(c.doc, s));
    ASSERT_EQ(s.levels.size(), 1u);
    EXPECT_EQ(s.levels[0], c.raw);
  }
}

// The "when" inside x belongs to an unknown member and must reach neither reader. Both readers
// append to one list, so its order shows that the nested member was handed over first, as it
// stands in the document.
TEST(DecodeJsonRecord, RawReaderInNestedRecordGetsItsOwnMember) {
  std::vector<std::string> seen;
  const auto keep = [&seen](std::string_view raw) {
    seen.emplace_back(raw);
    return Error();
  };
  JsonRecord inner("Inner");
  inner.Raw("when", keep);
  JsonRecord record("Outer");
  record.Record("inner", std::move(inner)).Raw("when", keep);
  ASSERT_FALSE(DecodeJsonRecord(
      R"({"inner": {"x": {"when": 1}, "When": "2020-11-04T14:03:57Z"}, "when": [2]})", record));
  EXPECT_EQ(seen, (std::vector<std::string>{R"("2020-11-04T14:03:57Z")", "[2]"}));
}

// Repeated members do not replace each other here: the reader runs three times, once for each
// spelling of the key. An error from the first call stops neither the later calls nor the field
// after it.
TEST(DecodeJsonRecord, RawReaderSeesEveryMemberAndItsErrorIsKept) {
  std::vector<std::string> seen;
  std::int64_t after = 0;
  JsonRecord record("R");
  record
      .Raw("when",
           [&seen](std::string_view raw) {
             seen.emplace_back(raw);
             // The raw text of a string still has its quotes, so they are part of the comparison.
             return raw == "\"bad\"" ? Error("cannot read when: " + std::string(raw)) : Error();
           })
      .Int64("after", &after);
  const Error err =
      DecodeJsonRecord(R"({"when": "bad", "after": 2, "WHEN": "ok", "when": "bad"})", record);
  EXPECT_EQ(err.message(), "cannot read when: \"bad\"");  // passed on unchanged
  EXPECT_EQ(seen, (std::vector<std::string>{"\"bad\"", "\"ok\"", "\"bad\""}));
  EXPECT_EQ(after, 2);
}

// The message names the field as registered, so "Size" in the document is reported as "size", and
// a nested field gets a path such as inner.major. An int64 takes only plain integer text: 50.0 and
// 5e1 are refused although their values are whole. The last row has 45 digits, of which the
// message shows 40 and then dots.
TEST(DecodeJsonRecord, TypeErrorsNameKindKeyAndTypeAndDoNotStopDecoding) {
  const struct {
    std::string_view doc, message;
  } cases[] = {
      {R"({"size": "50"})", R"(json: cannot decode string into field "size" of type int64)"},
      {R"({"size": 50.5})", R"(json: cannot decode number 50.5 into field "size" of type int64)"},
      {R"({"size": 5e1})", R"(json: cannot decode number 5e1 into field "size" of type int64)"},
      {R"({"size": 50.0})", R"(json: cannot decode number 50.0 into field "size" of type int64)"},
      {R"({"size": 9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into field "size" of type int64)"},
      {R"({"size": -9223372036854775809})",
       R"(json: cannot decode number -9223372036854775809 into field "size" of type int64)"},
      {R"({"size": true})", R"(json: cannot decode bool into field "size" of type int64)"},
      {R"({"Size": [1]})", R"(json: cannot decode array into field "size" of type int64)"},
      {R"({"size": {"count": 1}})",
       R"(json: cannot decode object into field "size" of type int64)"},
      {R"({"name": 5})", R"(json: cannot decode number 5 into field "name" of type string)"},
      {R"({"inner": "x"})", R"(json: cannot decode string into field "inner" of type Inner)"},
      {R"({"inner": [{}]})", R"(json: cannot decode array into field "inner" of type Inner)"},
      {R"({"inner": {"major": false}})",
       R"(json: cannot decode bool into field "inner.major" of type int64)"},
      {R"({"size": 123456789012345678901234567890123456789012345})",
       R"(json: cannot decode number 1234567890123456789012345678901234567890... into field "size" of type int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    const Error err = decode(c.doc, s);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.kind(), ErrorKind::kGeneric);
    EXPECT_EQ(s.size, 7);  // the faulty field keeps its value
    EXPECT_EQ(s.major, 7);
  }
}

// Three members have the wrong type: size, name and the nested label. Only the first is reported,
// but count, major and level are still filled, so callers may find a partly updated object beside
// an error.
TEST(DecodeJsonRecord, FirstTypeErrorWinsAfterTheWholeValueIsRead) {
  Sample s;
  const Error err = decode(
      R"({"size": "a", "count": 3, "name": 1, "inner": {"major": 2, "label": []}, "level": "x"})",
      s);
  EXPECT_EQ(err.message(), R"(json: cannot decode string into field "size" of type int64)");
  EXPECT_EQ(s.size, 7);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.name, "start");
  EXPECT_EQ(s.major, 2);
  EXPECT_EQ(s.label, "start");
  EXPECT_EQ(s.levels, std::vector<std::string>{"\"x\""});
}

// The message uses the record's type name, as there is no field to name. null is absent from the
// rows because it counts as an empty document and not as a type error.
TEST(DecodeJsonRecord, TopLevelValueMustBeAnObject) {
  const struct {
    std::string_view doc, kind;
  } cases[] = {
      {"[]", "array"},   {"[{\"size\": 1}]", "array"}, {R"("size")", "string"},
      {"5", "number 5"}, {"-1.5 {}", "number -1.5"},   {"true", "bool"},
      {"false", "bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    const Error err = decode(c.doc, s);
    EXPECT_EQ(err.message(),
              "json: cannot decode " + std::string(c.kind) + " into record of type Sample");
    EXPECT_EQ(s.size, 7);
  }
}

// The kinds tell a caller whether more input could help. Blank text is kEndOfInput; text that is
// valid so far but stops early is kUnexpectedEnd; text that nothing added could mend is kGeneric.
// So "nul" is cut short, being the start of null, while "nulx" is a syntax error. The sv suffix
// keeps the bytes after a NUL, where a plain literal would end.
TEST(DecodeJsonRecord, TellsEmptyInputCutShortAndMalformedApart) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view doc;
    ErrorKind kind;
    std::string_view message;  // empty: not checked
  } cases[] = {
      {"", ErrorKind::kEndOfInput, "json: no value before the end of input"},
      {" \t\r\n ", ErrorKind::kEndOfInput, ""},
      {"{", ErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {R"({"size": 1)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"size": 1,)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"size":)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"size")", ErrorKind::kUnexpectedEnd, ""},
      {R"({"si)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"x": [1, {"y": )", ErrorKind::kUnexpectedEnd, ""},
      {R"({"x": "\u12)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"x": "\uD800)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"x": 1.)", ErrorKind::kUnexpectedEnd, ""},
      {R"({"x": -)", ErrorKind::kUnexpectedEnd, ""},
      {"tru", ErrorKind::kUnexpectedEnd, ""},
      {"nul", ErrorKind::kUnexpectedEnd, ""},
      {R"({"size" 1})", ErrorKind::kGeneric,
       "json: syntax error at offset 8: expected ':' after a member name"},
      {"\xEF\xBB\xBF{}", ErrorKind::kGeneric, "json: syntax error at offset 0: invalid value"},
      {"{,}", ErrorKind::kGeneric,
       "json: syntax error at offset 1: expected a member name in double quotes"},
      {R"({"size": 1,})", ErrorKind::kGeneric, ""},
      {R"({"size": 1 "count": 2})", ErrorKind::kGeneric,
       "json: syntax error at offset 11: expected ',' or '}' after an object member"},
      {R"({"x": [1 2]})", ErrorKind::kGeneric, ""},
      {R"({"size": 01})", ErrorKind::kGeneric, ""},
      {R"({"size": +1})", ErrorKind::kGeneric, ""},
      {R"({"x": .5})", ErrorKind::kGeneric, ""},
      {R"({"x": 1.e5})", ErrorKind::kGeneric, ""},
      {"{\"x\": \"a\tb\"}", ErrorKind::kGeneric,
       "json: syntax error at offset 8: invalid control character in a string"},
      {R"({"x": "\q"})", ErrorKind::kGeneric,
       "json: syntax error at offset 7: invalid escape in a string"},
      {"{'x': 1}", ErrorKind::kGeneric, ""},
      {"// note\n{}", ErrorKind::kGeneric, ""},
      {"nulx", ErrorKind::kGeneric, ""},
      {"\0{}"sv, ErrorKind::kGeneric,
       "json: syntax error at offset 0: invalid character NUL looking for the beginning of a "
       "value"},
      {"{\"x\": \"a\0\"}"sv, ErrorKind::kGeneric,
       "json: syntax error at offset 8: invalid character NUL in a string"},
      {"{\"x\": 1\0}"sv, ErrorKind::kGeneric, ""},
      {"{\0"sv, ErrorKind::kGeneric, ""},
  };
  for (const auto& c : cases) {
    // Printed in escaped form, because some documents hold NUL or control characters.
    SCOPED_TRACE(testing::PrintToString(std::string(c.doc)));
    Sample s;
    const Error err = decode(c.doc, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    if (c.kind == ErrorKind::kGeneric) {
      EXPECT_EQ(err.message().rfind("json: syntax error at offset ", 0), 0u) << err.message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

// The fault comes after four good members, yet none of them is stored and the raw reader is not
// called. The decoder must therefore check the syntax of the whole object before it sets the first
// field, unlike with type errors, which leave the good members filled.
TEST(DecodeJsonRecord, MalformedTextChangesNoField) {
  Sample s;
  const Error err = decode(R"({"size": 1, "name": "n", "level": 2, "inner": {"major": 1}, ])", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.size, 7);
  EXPECT_EQ(s.name, "start");
  EXPECT_TRUE(s.levels.empty());
  EXPECT_EQ(s.major, 7);
}

// 200000 levels would exhaust a usual thread stack if each level took a recursive call, so both
// skipping and raw capture have to work without recursion.
TEST(DecodeJsonRecord, DeepNestingNeitherOverflowsTheStackNorConfusesTheDecoder) {
  constexpr std::size_t kDepth = 200000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Every level uses the key "size", which is also a field of Sample; being inside x, none of them
  // may set it.
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"size":)";
  objects += "1" + std::string(kDepth, '}');
  for (const std::string& deep : {arrays, objects}) {
    Sample s;
    EXPECT_FALSE(decode(R"({"x": )" + deep + R"(, "size": 3})", s));
    EXPECT_EQ(s.size, 3);
    // Without its last bracket the value never closes, so the text must count as cut short even at
    // this depth.
    EXPECT_EQ(decode(R"({"x": )" + deep.substr(0, deep.size() - 1), s).kind(),
              ErrorKind::kUnexpectedEnd);
    EXPECT_EQ(decode(R"({"level": )" + deep + "}", s), Error());
    // s is new in each round and the two decodes before held no level member, so one entry means
    // one call.
    ASSERT_EQ(s.levels.size(), 1u);
    EXPECT_EQ(s.levels[0], deep);
  }
}

}  // namespace
}  // namespace base
