#include "vesh/base/json_record.h"

#include <cassert>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/reader.h>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"
#include "vesh/base/internal/json_syntax.h"

namespace base {
namespace {

using internal::Cursor;
using internal::CursorStream;
using internal::kParseFlags;

// The text of a member's value: `rest` starts right after the member's name
// and ends right after its value.
std::string_view memberValue(std::string_view rest) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < rest.size() && isSpace(rest[i])) ++i;
  if (i < rest.size() && rest[i] == ':') ++i;
  while (i < rest.size() && isSpace(rest[i])) ++i;
  return rest.substr(i);
}

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

bool isContainer(Kind kind) { return kind == Kind::kObject || kind == Kind::kArray; }

// How a value is named in a type error: "string", "number 50.5", ...
std::string describe(Kind kind, std::string_view number) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: {
      constexpr std::size_t kShown = 40;  // keeps a runaway literal out of log lines
      if (number.size() <= kShown) return "number " + std::string(number);
      return "number " + std::string(number.substr(0, kShown)) + "...";
    }
    case Kind::kString: return "string";
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
  }
  return "value";
}

// Returns the value of an integer literal that fits int64; false otherwise.
bool parseInt64(std::string_view literal, std::int64_t& out) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  out = v;
  return true;
}

}  // namespace

JsonRecord& JsonRecord::Int64(std::string key, std::int64_t* field) {
  fields_.push_back({std::move(key), Int64Target{field}});
  return *this;
}

JsonRecord& JsonRecord::String(std::string key, std::string* field) {
  fields_.push_back({std::move(key), StringTarget{field}});
  return *this;
}

JsonRecord& JsonRecord::Record(std::string key, JsonRecord nested) {
  fields_.push_back(
      {std::move(key), RecordTarget{std::make_shared<const JsonRecord>(std::move(nested))}});
  return *this;
}

JsonRecord& JsonRecord::Raw(std::string key, RawReader reader) {
  fields_.push_back({std::move(key), std::move(reader)});
  return *this;
}

const JsonRecord::Field* JsonRecord::find(std::string_view memberName) const {
  for (const Field& f : fields_) {
    if (f.key == memberName) return &f;
  }
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.key, memberName)) return &f;
  }
  return nullptr;
}

// The SAX handler of the second pass, which runs only over text already known
// to be well-formed. It walks the records along the open objects and skips
// every value that no field takes, counting only the nesting depth.
class JsonRecordDecoder {
 public:
  // `text` is what the parser reads through `cursor`, or a copy of it (see
  // parserReadableCopy): numbers and raw values are taken from `text`.
  JsonRecordDecoder(const JsonRecord& root, const Cursor& cursor, std::string_view text)
      : root_(root), cursor_(cursor), text_(text) {}

  bool Null() { return value(Kind::kNull); }
  bool Bool(bool) { return value(Kind::kBool); }
  bool RawNumber(const char*, rapidjson::SizeType n, bool) {
    return value(Kind::kNumber, text_.substr(cursor_.pos - n, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return value(Kind::kString, std::string_view(s, n));
  }
  bool StartObject() { return value(Kind::kObject); }
  bool StartArray() { return value(Kind::kArray); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipDepth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.field = frame.record->find(std::string_view(s, n));
    frame.memberStart = cursor_.pos;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }
  // Never called with kParseNumbersAsStringsFlag; present for the handler concept.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(std::int64_t) { return true; }
  bool Uint64(std::uint64_t) { return true; }
  bool Double(double) { return true; }

  Error result() const { return first_; }

 private:
  struct Frame {
    const JsonRecord* record;
    std::string path;  // keys of the enclosing members, each followed by "."
    const JsonRecord::Field* field = nullptr;  // selected by the current member
    std::size_t memberStart = 0;               // offset right after its name
  };

  // Every value event lands here. Always returns true: faults are kept, and
  // the parse goes on.
  bool value(Kind kind, std::string_view scalar = {}) {
    if (skipDepth_ > 0) {
      if (isContainer(kind)) ++skipDepth_;
    } else if (frames_.empty()) {
      rootValue(kind, scalar);
    } else if (const JsonRecord::Field* field = frames_.back().field) {
      fieldValue(*field, kind, scalar);
    } else if (isContainer(kind)) {
      skipDepth_ = 1;  // a member without a field
    }
    return true;
  }

  bool end() {
    if (skipDepth_ > 0) {
      if (--skipDepth_ == 0 && rawPending_) {
        rawPending_ = false;
        // The parser reports the end of a container before taking its bracket.
        deliverRaw(cursor_.pos + 1);
      }
    } else {
      frames_.pop_back();
    }
    return true;
  }

  void rootValue(Kind kind, std::string_view scalar) {
    if (kind == Kind::kObject) {
      frames_.push_back({&root_, ""});
      return;
    }
    if (kind == Kind::kNull) return;
    fault(Errorf("json: cannot decode %s into record of type %s",
                 {describe(kind, scalar), root_.name()}));
    if (isContainer(kind)) skipDepth_ = 1;
  }

  void fieldValue(const JsonRecord::Field& field, Kind kind, std::string_view scalar) {
    if (std::holds_alternative<JsonRecord::RawReader>(field.target)) {
      if (isContainer(kind)) {
        skipDepth_ = 1;  // its text is handed over once the container closes
        rawPending_ = true;
      } else {
        deliverRaw(cursor_.pos);
      }
      return;
    }
    if (kind == Kind::kNull) return;  // null leaves every typed field as it was
    if (const auto* t = std::get_if<JsonRecord::Int64Target>(&field.target)) {
      if (kind != Kind::kNumber || !parseInt64(scalar, *t->field)) {
        typeError(field, kind, scalar, "int64");
      }
    } else if (const auto* t = std::get_if<JsonRecord::StringTarget>(&field.target)) {
      if (kind == Kind::kString) {
        t->field->assign(scalar);
      } else {
        typeError(field, kind, scalar, "string");
      }
    } else if (const auto* t = std::get_if<JsonRecord::RecordTarget>(&field.target)) {
      if (kind == Kind::kObject) {
        frames_.push_back({t->record.get(), frames_.back().path + field.key + "."});
        return;
      }
      typeError(field, kind, scalar, t->record->name());
    }
    if (isContainer(kind)) skipDepth_ = 1;
  }

  // Hands the current member's value, which ends before `valueEnd`, to the
  // raw reader of its field.
  void deliverRaw(std::size_t valueEnd) {
    const Frame& frame = frames_.back();
    const auto& reader = std::get<JsonRecord::RawReader>(frame.field->target);
    const std::string_view rest = text_.substr(frame.memberStart, valueEnd - frame.memberStart);
    if (Error err = reader(memberValue(rest))) fault(std::move(err));
  }

  void typeError(const JsonRecord::Field& field, Kind kind, std::string_view scalar,
                 std::string_view type) {
    const std::string path = frames_.back().path + field.key;
    fault(Errorf("json: cannot decode %s into field %q of type %s",
                 {describe(kind, scalar), path, type}));
  }

  void fault(Error err) {
    if (!first_) first_ = std::move(err);
  }

  const JsonRecord& root_;
  const Cursor& cursor_;
  std::string_view text_;
  std::vector<Frame> frames_;  // one per open object that fills a record
  std::size_t skipDepth_ = 0;  // open containers inside a value being skipped
  bool rawPending_ = false;    // the skipped value goes to a raw reader at its end
  Error first_;
};

Error DecodeJsonRecord(std::string_view text, const JsonRecord& record) {
  const std::optional<std::string> readable = internal::parserReadableCopy(text);
  const std::string_view parserText = readable ? std::string_view(*readable) : text;
  // First pass: only well-formed text may change a field.
  {
    Cursor cursor{parserText};
    CursorStream stream(&cursor);
    rapidjson::BaseReaderHandler<> ignore;
    rapidjson::Reader reader;
    const rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, ignore);
    if (parsed.IsError()) return internal::parseFailure(parsed, cursor);
  }
  Cursor cursor{parserText};
  CursorStream stream(&cursor);
  JsonRecordDecoder decoder(record, cursor, text);
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, decoder);
  // The first pass accepted this very text with the same flags.
  assert(!parsed.IsError());
  (void)parsed;
  return decoder.result();
}

}  // namespace base
