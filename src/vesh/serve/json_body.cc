/*
 * Turns JSON text into values in fields the caller owns, following a description built beforehand.
 * The chained calls append members to a JsonObject, and a limit put on the wrong kind of member is
 * kept there as text until a decode reports it. DecodeJsonObject parses the whole text into a
 * document before touching any field, then hands it to JsonObjectDecoder. That walks the
 * document's members, picks a fill overload by the type of each target and recurses into nested
 * objects, extending the path that error texts name. The first error ends the walk and is passed
 * back up unchanged.
 */
#include "vesh/serve/json_body.h"

#include <algorithm>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

namespace serve {
namespace {

using Value = rapidjson::Value;

// Iterative: nesting depth costs heap, never call stack. Strings are checked
// for UTF-8; doubles are read to the last digit.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

base::Error malformed(std::string text) {
  return base::Error("json: " + std::move(text), base::ErrorKind::kMalformed);
}

base::Error invalid(std::string text) {
  return base::Error("json: " + std::move(text), base::ErrorKind::kInvalid);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string_view text(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Code points: every byte that does not continue a sequence starts one (the
// parser has checked the encoding).
std::size_t characters(std::string_view s) {
  // "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, which makes
  // one character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// What a value is, for "got ..." in error texts.
std::string kindOf(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "a boolean";
    case rapidjson::kObjectType: return "an object";
    case rapidjson::kArrayType: return "an array";
    case rapidjson::kStringType: return "a string";
    case rapidjson::kNumberType: break;
  }
  return "a number";
}

// A number that no int64 holds, for "got ..." in error texts. The parser
// keeps a number written without fraction or exponent as an integer when
// 64 bits hold it; past that range it has a double only, as for 1.5 or 1e3.
std::string numberText(const Value& v) {
  // Asked first because a double would lose digits: 9223372036854775808 is one past the int64
  // range but still fits here and is quoted exactly.
  if (v.IsUint64()) return "the number " + std::to_string(v.GetUint64());
  const double d = v.GetDouble();
  if (d >= 0x1p63 || d < -0x1p63) return "a number past the 64-bit range";
  return "a number with a fraction or an exponent";
}

// `unit` brings its own leading space: "a string of", 1, 200 and " characters" give "a string of 1
// to 200 characters".
std::string range(const char* what, std::int64_t min, std::int64_t max, const char* unit = "") {
  return std::string(what) + " " + std::to_string(min) + " to " + std::to_string(max) + unit;
}

// RapidJSON's own reason, as the rest of the text reads: "Missing a comma."
// becomes "missing a comma".
std::string syntaxReason(rapidjson::ParseErrorCode code) {
  std::string reason = rapidjson::GetParseError_En(code);
  // back() and front() need a non-empty string, and pop_back may have emptied it, hence the second
  // test.
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  if (!reason.empty() && reason.front() >= 'A' && reason.front() <= 'Z')
    reason.front() += 'a' - 'A';
  return reason;
}

// The four white space characters of JSON; isspace would also take vertical tab and form feed.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace internal {

// Walks a parsed value along a description, filling its fields.
class JsonObjectDecoder {
 public:
  using Member = JsonObject::Member;

  static base::Error object(const Value& v, const JsonObject& desc, const std::string& path) {
    // Tested before the value is looked at, so a faulty description fails even on "{}". The walk
    // below can therefore rely on limits being set only on members they suit.
    if (!desc.describeError_.empty()) return base::Error("json: " + desc.describeError_);
    const std::vector<Member>& members = desc.members_;
    // Runs parallel to `members`: seen[i] tells whether members[i] has come up in this object.
    std::vector<bool> seen(members.size(), false);
    for (const auto& m : v.GetObject()) {
      const std::string_view name = text(m.name);
      const std::string memberPath =
          path.empty() ? std::string(name) : path + "." + std::string(name);
      const auto it = std::find_if(members.begin(), members.end(),
                                   [&](const Member& d) { return d.name == name; });
      if (it == members.end()) {
        // Leaves before the duplicate check, so a skipped member may also come more than once.
        if (desc.allowOtherMembers_) continue;
        return invalid("unknown member " + quoted(memberPath));
      }
      const std::size_t i = static_cast<std::size_t>(it - members.begin());
      if (seen[i]) return invalid("member " + quoted(memberPath) + " appears twice");
      // Marked before the null test below: {"a":null,"a":1} is refused as a duplicate although the
      // first "a" filled nothing.
      seen[i] = true;
      // A null for a required member goes on to fill, whose type check refuses it with "got null".
      if (m.value.IsNull() && it->presence == Presence::kOptional) continue;
      if (base::Error err = member(*it, m.value, memberPath)) return err;
    }
    // Absence is known only once the whole object has been read, so fields of the members present
    // are already filled when this fails. The first missing member in the description's order is
    // the one named.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!seen[i] && members[i].presence == Presence::kRequired) {
        const std::string& name = members[i].name;
        return invalid("member " + quoted(path.empty() ? name : path + "." + name) +
                       " is required");
      }
    }
    return {};
  }

 private:
  static base::Error mismatch(const std::string& path, std::string_view expected,
                              std::string_view got) {
    return invalid("member " + quoted(path) + ": expected " + std::string(expected) + ", got " +
                   std::string(got));
  }

  static base::Error member(const Member& m, const Value& v, const std::string& path) {
    // Overload resolution on the target's type chooses the fill, so a new alternative in Target
    // does not compile until a fill accepts it.
    return std::visit([&](const auto& target) { return fill(m, target, v, path); }, m.target);
  }

  static base::Error fill(const Member&, bool* field, const Value& v, const std::string& path) {
    if (!v.IsBool()) return mismatch(path, "a boolean", kindOf(v));
    *field = v.GetBool();
    return {};
  }

  static base::Error fill(const Member& m, std::int64_t* field, const Value& v,
                          const std::string& path) {
    const std::string expected =
        m.limited ? range("an integer from", m.min, m.max) : std::string("an integer");
    if (!v.IsNumber()) return mismatch(path, expected, kindOf(v));
    // Goes by how the parser stored the number, not by its value: 5.0 and 1e3 are held as doubles
    // and refused, although both are whole.
    if (!v.IsInt64()) return mismatch(path, expected, numberText(v));
    const std::int64_t n = v.GetInt64();
    if (m.limited && (n < m.min || n > m.max)) {
      return mismatch(path, expected, "the number " + std::to_string(n));
    }
    *field = n;
    return {};
  }

  static base::Error fill(const Member&, double* field, const Value& v, const std::string& path) {
    if (!v.IsNumber()) return mismatch(path, "a number", kindOf(v));
    *field = v.GetDouble();
    return {};
  }

  static base::Error fill(const Member& m, std::string* field, const Value& v,
                          const std::string& path) {
    const std::string expected =
        m.limited ? range("a string of", m.min, m.max, " characters") : std::string("a string");
    if (!v.IsString()) return mismatch(path, expected, kindOf(v));
    // Counts code points rather than bytes, so a limit of 200 admits 200 accented letters that
    // take 400 bytes.
    const std::size_t n = characters(text(v));
    if (!withinLength(m, n)) {
      return mismatch(path, expected, std::to_string(n) + (n == 1 ? " character" : " characters"));
    }
    // Copies the text, since the document it lies in is gone when DecodeJsonObject returns.
    field->assign(text(v));
    return {};
  }

  static base::Error fill(const Member&, const std::shared_ptr<const JsonObject>& nested,
                          const Value& v, const std::string& path) {
    if (!v.IsObject()) return mismatch(path, "an object", kindOf(v));
    // The nested description brings its own members, limits and leave to skip unknown names;
    // nothing is inherited from the outer one.
    return object(v, *nested, path);
  }

  static base::Error fill(const Member& m, const std::function<JsonObject()>& element,
                          const Value& v, const std::string& path) {
    if (base::Error err = checkArray(m, v, path, "objects")) return err;
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      const std::string elementPath = path + "[" + std::to_string(i) + "]";
      // Tested before element() is called, so an element of the wrong type does not make the
      // caller append a record for it.
      if (!v[i].IsObject()) return mismatch(elementPath, "an object", kindOf(v[i]));
      // The description lives just for this call. If it points into a vector's last record, the
      // next element() may append and move the records, because the old pointers are no longer
      // used by then.
      if (base::Error err = object(v[i], element(), elementPath)) return err;
    }
    return {};
  }

  // The typed arrays: each element read as a member of its own would be.
  template <typename T>
  static base::Error fill(const Member& m, std::vector<T>* field, const Value& v,
                          const std::string& path) {
    if (base::Error err = checkArray(m, v, path, "elements")) return err;
    // Collected apart and moved over at the end, so an element that fails leaves the caller's
    // field as it was.
    std::vector<T> elements;
    elements.reserve(v.Size());
    // Has no limits of its own: those of `m` count the array's elements and must not be applied to
    // each value or string length.
    const Member each{m.name, Target{}, Presence::kRequired};
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      // A plain T rather than a slot of the vector, because std::vector<bool> packs its elements
      // and has no bool to point at.
      T element{};
      const std::string elementPath = path + "[" + std::to_string(i) + "]";
      // Calls the scalar overloads directly, past the null exemption in object(): [1,null] fails
      // at "[1]" even when the array is optional.
      if (base::Error err = fill(each, &element, v[i], elementPath)) return err;
      elements.push_back(std::move(element));
    }
    *field = std::move(elements);
    return {};
  }

  using Target = JsonObject::Target;

  static bool withinLength(const Member& m, std::size_t n) {
    // The casts keep the bounds' values, as Length never stores a negative one.
    return !m.limited ||
           (n >= static_cast<std::uint64_t>(m.min) && n <= static_cast<std::uint64_t>(m.max));
  }

  static base::Error checkArray(const Member& m, const Value& v, const std::string& path,
                                const char* unit) {
    const std::string expected =
        m.limited ? range("an array of", m.min, m.max, (std::string(" ") + unit).c_str())
                  : std::string("an array");
    if (!v.IsArray()) return mismatch(path, expected, kindOf(v));
    // For Length(1, 2), [7,8,9] gives "expected an array of 1 to 2 elements, got an array of 3
    // elements".
    if (!withinLength(m, v.Size())) {
      return mismatch(path, expected, "an array of " + std::to_string(v.Size()) + " " + unit);
    }
    return {};
  }
};

}  // namespace internal

JsonObject& JsonObject::add(std::string name, Target target, Presence presence) {
  // The limit fields keep their defaults, so a member is unlimited until limit() changes it.
  members_.push_back({std::move(name), std::move(target), presence});
  return *this;
}

JsonObject& JsonObject::Bool(std::string name, bool* field, Presence presence) {
  return add(std::move(name), Target(std::in_place_type<bool*>, field), presence);
}
JsonObject& JsonObject::Int(std::string name, std::int64_t* field, Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::int64_t*>, field), presence);
}
JsonObject& JsonObject::Double(std::string name, double* field, Presence presence) {
  return add(std::move(name), Target(std::in_place_type<double*>, field), presence);
}
JsonObject& JsonObject::String(std::string name, std::string* field, Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::string*>, field), presence);
}
JsonObject& JsonObject::Object(std::string name, JsonObject members, Presence presence) {
  // The nested description is taken over here, so it has to be complete by now: members added to
  // the caller's object later do not show up. Copies of the outer description share this one,
  // which is const.
  return add(std::move(name), std::make_shared<const JsonObject>(std::move(members)), presence);
}
JsonObject& JsonObject::BoolArray(std::string name, std::vector<bool>* field, Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::vector<bool>*>, field), presence);
}
JsonObject& JsonObject::IntArray(std::string name, std::vector<std::int64_t>* field,
                                 Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::vector<std::int64_t>*>, field),
             presence);
}
JsonObject& JsonObject::DoubleArray(std::string name, std::vector<double>* field,
                                    Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::vector<double>*>, field), presence);
}
JsonObject& JsonObject::StringArray(std::string name, std::vector<std::string>* field,
                                    Presence presence) {
  return add(std::move(name), Target(std::in_place_type<std::vector<std::string>*>, field),
             presence);
}
JsonObject& JsonObject::ObjectArray(std::string name, std::function<JsonObject()> element,
                                    Presence presence) {
  return add(std::move(name), Target(std::move(element)), presence);
}

JsonObject& JsonObject::limit(std::int64_t min, std::int64_t max, bool forLength) {
  const char* const call = forLength ? "Length" : "Range";
  if (members_.empty()) {
    describeError_ = std::string(call) + " before any member";
    return *this;
  }
  // The last member added, so a Range or Length must directly follow its member; a second call
  // replaces the first one's bounds.
  Member& m = members_.back();
  const Target& t = m.target;
  const bool fits = forLength ? std::holds_alternative<std::string*>(t) ||
                                    std::holds_alternative<std::vector<bool>*>(t) ||
                                    std::holds_alternative<std::vector<std::int64_t>*>(t) ||
                                    std::holds_alternative<std::vector<double>*>(t) ||
                                    std::holds_alternative<std::vector<std::string>*>(t) ||
                                    std::holds_alternative<std::function<JsonObject()>>(t)
                              : std::holds_alternative<std::int64_t*>(t);
  // Keeps the first misuse found. The bounds are stored below all the same, but object() returns
  // the error before reading them.
  if (!fits && describeError_.empty()) {
    describeError_ = std::string(call) + " does not apply to member \"" + m.name + "\"";
  }
  m.limited = true;
  m.min = min;
  m.max = max;
  return *this;
}

JsonObject& JsonObject::Range(std::int64_t min, std::int64_t max) { return limit(min, max, false); }

JsonObject& JsonObject::Length(std::size_t min, std::size_t max) {
  // Limits are stored as int64, so larger sizes are cut to its maximum; with a 64-bit size_t,
  // SIZE_MAX would otherwise turn into -1.
  constexpr std::size_t top = std::numeric_limits<std::int64_t>::max();
  return limit(static_cast<std::int64_t>(std::min(min, top)),
               static_cast<std::int64_t>(std::min(max, top)), true);
}

JsonObject& JsonObject::AllowOtherMembers() {
  allowOtherMembers_ = true;
  return *this;
}

base::Error DecodeJsonObject(std::string_view json, const JsonObject& object) {
  // Also true for empty text, which has no characters to fail the test.
  if (std::all_of(json.begin(), json.end(), blank))
    return malformed("expected an object, got nothing");
  rapidjson::Document doc;
  // Takes the length along, since a string_view need not end in a NUL.
  rapidjson::MemoryStream in(json.data(), json.size());
  doc.ParseStream<kParseFlags>(in);
  if (doc.HasParseError()) {
    return malformed("syntax error at offset " + std::to_string(doc.GetErrorOffset()) + ": " +
                     syntaxReason(doc.GetParseError()));
  }
  // The parser stops after the value; whatever follows must be white space.
  // (Its own check would take a NUL byte for the end of the text.)
  std::size_t pos = in.Tell();
  while (pos < json.size() && blank(json[pos])) ++pos;
  // For `{"a":1}  x` the value ends at offset 7, the blanks are passed, and the error names offset
  // 9.
  if (pos != json.size()) {
    return malformed("unexpected text after the value at offset " + std::to_string(pos));
  }
  // The text is sound JSON at this point, so the kind is kInvalid rather than kMalformed.
  if (!doc.IsObject()) return invalid("expected an object, got " + kindOf(doc));
  return internal::JsonObjectDecoder::object(doc, object, "");
}

base::Error ReadJsonBody(protocol::Request& req, const JsonObject& object, std::size_t maxBytes) {
  auto [body, err] = BodyBytes(req, maxBytes);
  // Passed on as it is, without the "json: " prefix, so the kind BodyBytes chose is kept.
  if (err) return err;
  return DecodeJsonObject(body, object);
}

base::Error MemberError(std::string_view path, std::string_view expected) {
  // `path` is quoted as given; to match the decoder's form, the caller writes it like
  // "notes[2].title".
  return invalid("member " + quoted(path) + ": expected " + std::string(expected));
}

}  // namespace serve
