/*
 * Builds JSON text through RapidJSON's Writer while keeping its own record of open objects and
 * arrays, so a call out of place becomes a stored error before the Writer can assert on it. Each
 * value passes valueDue(), which checks its place and takes it; keys and ends have their own
 * checks against the same stack. The first error stays in Impl, and later writing calls then do
 * nothing. Text() and Done() both go through finished(), which lets the text out only when one
 * whole root value was written.
 */
#include "vesh/serve/json_response.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/writer.h>

namespace serve {
namespace {

// RapidJSON's output stream over a std::string, so that Done() hands the
// text to the response as it is instead of copying it out of a buffer.
struct StringSink {
  using Ch = char;
  std::string text;
  void Put(char c) { text.push_back(c); }
  void Flush() {}
};

// Found by the writer through the sink's namespace, ahead of RapidJSON's
// generic forms: the writer reserves room before each value, and growing
// the string once there keeps the growth geometric.
[[maybe_unused]] void PutReserve(StringSink& sink, std::size_t count) {
  // With size 100, capacity 120 and count 30, only 20 bytes are free, so the string reserves
  // max(130, 240) = 240.
  if (sink.text.capacity() - sink.text.size() < count) {
    sink.text.reserve(std::max(sink.text.size() + count, 2 * sink.text.capacity()));
  }
}
[[maybe_unused]] void PutUnsafe(StringSink& sink, char c) { sink.text.push_back(c); }

}  // namespace

struct JsonResponse::Impl {
  using Writer = rapidjson::Writer<StringSink, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                   rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;
  enum class Nesting { kObject, kArray };
  struct Level {
    bool object;
    bool keyDue;  // in an object: a key comes next
  };

  // Must stay declared before the writer, which is constructed on it and keeps pointing to it.
  StringSink buffer;
  Writer writer{buffer};
  // The open containers, innermost last; empty before the root value and again after it is
  // complete.
  std::vector<Level> levels;
  bool hasRoot = false;
  base::Error err;

  void fail(std::string_view what) {
    // Keeps an earlier error, since later ones would mostly follow from it.
    if (!err) err = base::Error("serve: JSON response: " + std::string(what));
  }
  // Whether a value may come now; marks its place as taken.
  bool valueDue() {
    if (err) return false;
    if (levels.empty()) {
      if (hasRoot) fail("a second top-level value");
      // Set as soon as the root starts, so an open root counts too; finished() therefore also
      // looks at the levels.
      hasRoot = true;
      return !err;
    }
    Level& top = levels.back();
    if (top.object && top.keyDue) {
      fail("a value where a key is due");
      return false;
    }
    // Set before the value is written: when that value is a container, its parent already expects
    // a key once the container closes. In {"a":1} the flag goes true, false at the key, true again
    // at the 1.
    if (top.object) top.keyDue = true;
    return true;
  }
  // The first mistake, or "incomplete" while a value is open or none was
  // written.
  base::Error finished() const;
  // The writer returns false for invalid UTF-8 and for NaN or infinity; this turns that into the
  // sticky error.
  void check(bool written, std::string_view what) {
    if (!written) fail(what);
  }
  void open(Nesting nesting) {
    if (!valueDue()) return;
    const bool object = nesting == Nesting::kObject;
    if (object) {
      writer.StartObject();
    } else {
      writer.StartArray();
    }
    // A new object starts with a key due, so {} can close at once; an array never has one due.
    levels.push_back({object, object});
  }
  // An object ends where a key would be due, an array anywhere inside it.
  void close(Nesting nesting) {
    if (err) return;
    const bool object = nesting == Nesting::kObject;
    // The empty test must come first, as back() needs an element. The last condition rejects an
    // object ending right after a key, as in {"a"}.
    if (levels.empty() || levels.back().object != object || (object && !levels.back().keyDue)) {
      fail(object ? "an object end where none can end" : "an array end where none can end");
      return;
    }
    levels.pop_back();
    if (object) {
      writer.EndObject();
    } else {
      writer.EndArray();
    }
  }
};

JsonResponse::JsonResponse() : impl_(std::make_unique<Impl>()) {}
JsonResponse::~JsonResponse() = default;

JsonResponse& JsonResponse::StartObject() {
  impl_->open(Impl::Nesting::kObject);
  return *this;
}

JsonResponse& JsonResponse::EndObject() {
  impl_->close(Impl::Nesting::kObject);
  return *this;
}

JsonResponse& JsonResponse::StartArray() {
  impl_->open(Impl::Nesting::kArray);
  return *this;
}

JsonResponse& JsonResponse::EndArray() {
  impl_->close(Impl::Nesting::kArray);
  return *this;
}

JsonResponse& JsonResponse::Key(std::string_view name) {
  if (impl_->err) return *this;
  if (impl_->levels.empty() || !impl_->levels.back().object) {
    impl_->fail("a key outside an object");
  } else if (!impl_->levels.back().keyDue) {
    impl_->fail("a key where a value is due");
  } else {
    impl_->levels.back().keyDue = false;
    impl_->check(impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())),
                 "a key that is not UTF-8");
  }
  return *this;
}

JsonResponse& JsonResponse::String(std::string_view text) {
  if (impl_->valueDue()) {
    impl_->check(impl_->writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size())),
                 "a string that is not UTF-8");
  }
  return *this;
}

JsonResponse& JsonResponse::Int(std::int64_t n) {
  if (impl_->valueDue()) impl_->writer.Int64(n);
  return *this;
}

JsonResponse& JsonResponse::Uint(std::uint64_t n) {
  if (impl_->valueDue()) impl_->writer.Uint64(n);
  return *this;
}

JsonResponse& JsonResponse::Double(double d) {
  if (impl_->valueDue()) impl_->check(impl_->writer.Double(d), "a number that is not finite");
  return *this;
}

JsonResponse& JsonResponse::Bool(bool b) {
  if (impl_->valueDue()) impl_->writer.Bool(b);
  return *this;
}

JsonResponse& JsonResponse::Null() {
  if (impl_->valueDue()) impl_->writer.Null();
  return *this;
}

JsonResponse& JsonResponse::RawValue(std::string_view json) {
  if (impl_->valueDue()) {
    // The writer uses the type only to assert that keys are strings, and valueDue() has ruled out
    // a key's place, so kObjectType serves for any JSON value.
    impl_->writer.RawValue(json.data(), json.size(), rapidjson::kObjectType);
  }
  return *this;
}

base::Error JsonResponse::Impl::finished() const {
  // Comes first because a mistake usually leaves containers open, and "incomplete" would hide the
  // cause.
  if (err) return err;
  if (!hasRoot || !levels.empty()) return base::Error("serve: JSON response: incomplete");
  return {};
}

base::Result<std::string> JsonResponse::Text() const {
  if (base::Error err = impl_->finished()) return {{}, std::move(err)};
  // Copies the text, so Done() can still be called afterwards.
  return {impl_->buffer.text, {}};
}

HandlerResult JsonResponse::Done(protocol::ResponseStatus status) {
  if (base::Error err = impl_->finished()) return {nullptr, std::move(err)};
  return TextResponse(status, std::move(impl_->buffer.text), "application/json");
}

bool JsonResponse::CanEncode(std::string_view text) {
  struct Discard {
    void Put(char) {}
  } out;
  rapidjson::MemoryStream in(text.data(), text.size());
  // Compares positions instead of looking for a terminator, so a zero byte inside the text doesn't
  // end the check; empty text passes.
  while (in.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(in, out)) return false;
  }
  return true;
}

}  // namespace serve
