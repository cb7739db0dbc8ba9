#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesh/base/error.h"

namespace base {

// Describes how the members of one JSON object fill the fields of a record:
// which key selects which field, and how the field reads its value. The
// description refers to the caller's fields through pointers; they must
// outlive every DecodeJsonRecord call that uses it.
//
//   std::int64_t size = 0;
//   logger::LogLevel level;
//   JsonRecord record("VeshPluginConfig");
//   record.Int64("maxLogFileSizeInMB", &size)
//       .Raw("logLevel", [&](std::string_view raw) { return level.UnmarshalJSON(raw); });
//   Error err = DecodeJsonRecord(R"({"maxLogFileSizeInMB": 50})", record);
class JsonRecord {
 public:
  // Receives the member's JSON text exactly as written, from the first byte
  // of its value to the last (no surrounding white space). An error it
  // returns counts as a fault of that field, like a type error.
  using RawReader = std::function<Error(std::string_view raw)>;

  // `name` stands for the record's type in error texts.
  explicit JsonRecord(std::string name) : name_(std::move(name)) {}

  // An integer written without fraction or exponent and within the signed
  // 64-bit range is stored; null leaves the field; anything else is a type
  // error.
  JsonRecord& Int64(std::string key, std::int64_t* field);
  // A JSON string is stored, decoded; null leaves the field; anything else is
  // a type error.
  JsonRecord& String(std::string key, std::string* field);
  // An object fills the nested record under the same rules as the outer one;
  // null leaves it; anything else is a type error.
  JsonRecord& Record(std::string key, JsonRecord nested);
  // Any value goes to `reader` as raw JSON text.
  JsonRecord& Raw(std::string key, RawReader reader);

  const std::string& name() const { return name_; }

 private:
  friend class JsonRecordDecoder;

  struct Int64Target {
    std::int64_t* field;
  };
  struct StringTarget {
    std::string* field;
  };
  struct RecordTarget {
    std::shared_ptr<const JsonRecord> record;  // shared so that copies stay cheap
  };
  using Target = std::variant<Int64Target, StringTarget, RecordTarget, RawReader>;
  struct Field {
    std::string key;
    Target target;
  };

  // The field that the member name selects: the exact key first, otherwise a
  // key equal to it in ASCII letters regardless of case. Null when none.
  const Field* find(std::string_view memberName) const;

  std::string name_;
  std::vector<Field> fields_;
};

// Decodes the first JSON value in `text` into the fields that `record`
// describes. Whatever follows that value is never examined.
//
// The value must be an object, or null, which leaves every field as it was.
// Each member selects the field whose key equals its name, or else the first
// field whose key matches it regardless of ASCII letter case; members that
// select no field are skipped whatever they hold; when several members select
// one field the last one wins. Numbers of any size and \u escapes of any
// code unit are well-formed: a number that no double holds is skipped, or
// judged by its field, like any other, and half of a surrogate pair decodes
// as U+FFFD.
//
// Returns an absent error on success. Otherwise:
//   - empty or white-space-only text: an error of kind kEndOfInput;
//   - a value cut short: "unexpected end of JSON input", kind kUnexpectedEnd;
//   - malformed text (a leading byte-order mark included): "json: syntax
//     error at offset N: <reason>"; no field is changed;
//   - a value of the wrong type, for the top-level value or for a field, and
//     an error returned by a RawReader: decoding goes on with the following
//     members and the first such error is returned once the whole value has
//     been read. The faulty field keeps its value; the others are filled.
//     Texts name the JSON kind met, the field's key path and its type:
//     `json: cannot decode string into field "a.b" of type int64`.
// Nesting depth is limited only by memory: the parser keeps its own stack.
Error DecodeJsonRecord(std::string_view text, const JsonRecord& record);

}  // namespace base
