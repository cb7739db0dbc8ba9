#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/body.h"

namespace serve {
namespace internal {
class JsonObjectDecoder;
}

// Whether a member must be there.
enum class Presence { kOptional, kRequired };

// Describes the members of a JSON object and the caller's fields they fill,
// for reading request bodies:
//
//   struct NoteInput { std::string title, body; std::vector<std::string> tags; };
//   NoteInput in;
//   serve::JsonObject note;
//   note.String("title", &in.title, serve::Presence::kRequired).Length(1, 200)
//       .String("body", &in.body)
//       .StringArray("tags", &in.tags);
//   if (base::Error err = serve::ReadJsonBody(req, note)) return serve::ErrorResponse(err);
//
// The rules, stricter than base::DecodeJsonRecord's (the configuration
// reader): a member name selects a field only when it is spelt exactly so; a
// member the description does not name is refused, as is a member that comes
// twice; a required member must be there and not null; an optional member
// that is absent or null leaves its field as it was. Integers are numbers
// written without fraction or exponent, within the signed 64-bit range; a
// Double takes any number. Strings arrive decoded (UTF-8).
//
// The description refers to the caller's fields through pointers: they must
// outlive every decode that uses it. A description is a plain value; copies
// refer to the same fields.
class JsonObject {
 public:
  JsonObject& Bool(std::string name, bool* field, Presence presence = Presence::kOptional);
  JsonObject& Int(std::string name, std::int64_t* field, Presence presence = Presence::kOptional);
  JsonObject& Double(std::string name, double* field, Presence presence = Presence::kOptional);
  JsonObject& String(std::string name, std::string* field, Presence presence = Presence::kOptional);
  // A nested object, read by `members` under the same rules.
  JsonObject& Object(std::string name, JsonObject members, Presence presence = Presence::kOptional);
  // Arrays whose elements all have one type; the field gets the elements in
  // order, replacing what it held.
  JsonObject& BoolArray(std::string name, std::vector<bool>* field,
                        Presence presence = Presence::kOptional);
  JsonObject& IntArray(std::string name, std::vector<std::int64_t>* field,
                       Presence presence = Presence::kOptional);
  JsonObject& DoubleArray(std::string name, std::vector<double>* field,
                          Presence presence = Presence::kOptional);
  JsonObject& StringArray(std::string name, std::vector<std::string>* field,
                          Presence presence = Presence::kOptional);
  // An array of objects: `element` is called for each element, in order,
  // just before that element is read, and returns the description it fills
  // (typically of a record it has just appended to a vector).
  JsonObject& ObjectArray(std::string name, std::function<JsonObject()> element,
                          Presence presence = Presence::kOptional);

  // Limits of the member added last: Range for an Int (its value), Length
  // for a String (its characters, that is code points) and for an array (its
  // elements), both bounds included. On a member of another type, or with
  // no member yet, every decode fails with an error that says so.
  JsonObject& Range(std::int64_t min, std::int64_t max);
  JsonObject& Length(std::size_t min, std::size_t max);

  // Members the description does not name are skipped instead of refused.
  JsonObject& AllowOtherMembers();

 private:
  friend class internal::JsonObjectDecoder;

  using Target =
      std::variant<bool*, std::int64_t*, double*, std::string*, std::shared_ptr<const JsonObject>,
                   std::vector<bool>*, std::vector<std::int64_t>*, std::vector<double>*,
                   std::vector<std::string>*, std::function<JsonObject()>>;
  struct Member {
    std::string name;
    Target target;
    Presence presence;
    // Range (Int) or Length (String, arrays), both bounds included.
    bool limited = false;
    std::int64_t min = 0;
    std::int64_t max = 0;
  };

  JsonObject& add(std::string name, Target target, Presence presence);
  JsonObject& limit(std::int64_t min, std::int64_t max, bool forLength);

  std::vector<Member> members_;
  bool allowOtherMembers_ = false;
  std::string describeError_;  // a limit set on the wrong kind of member
};

// Decodes `text`, one JSON object with nothing after it but white space,
// into the fields `object` describes. Fields are filled as their members are
// read, so after a failure some may be filled and others not.
//
// Returns no error on success. Otherwise the first fault, its text starting
// "json: ":
//   - kind kMalformed (answered 400): no value at all (`json: expected an
//     object, got nothing`), malformed JSON (`json: syntax error at offset
//     12: missing a comma or '}' after an object member`; invalid UTF-8 and
//     numbers no double holds included), or text after the value (`json:
//     unexpected text after the value at offset 14`);
//   - kind kInvalid (answered 422): a value that does not fit, naming the
//     member's path and what it expected (`json: member "tags[1]": expected a
//     string, got a number`, `json: member "title": expected a string of 1 to
//     200 characters, got 0 characters`, `json: member "n": expected an
//     integer, got the number 1.5`), `json: member "title" is required`,
//     `json: unknown member "a.titel"`, `json: member "title" appears
//     twice`, and for a top-level value of another kind `json: expected an
//     object, got an array`;
//   - kind kGeneric (answered 500): a Range or Length the description put on
//     the wrong kind of member.
// Nesting depth costs heap, not stack.
base::Error DecodeJsonObject(std::string_view text, const JsonObject& object);

// Reads the request body (BodyBytes with `maxBytes`, so a body over it fails
// with kind kBodyTooLarge, answered 413) and decodes it with
// DecodeJsonObject. The request's "Content-Type" is not looked at.
base::Error ReadJsonBody(protocol::Request& req, const JsonObject& object,
                         std::size_t maxBytes = kNoBodyLimit);

// An error in the form of the reader's own, for a check the description
// cannot state: MemberError("title", "a title no other note has") is `json:
// member "title": expected a title no other note has`, kind kInvalid.
base::Error MemberError(std::string_view path, std::string_view expected);

}  // namespace serve
