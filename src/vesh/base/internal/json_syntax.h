#pragma once

// The parsing layer under DecodeJsonRecord: a stream over text in memory that
// tells the decoder where the parser stands, and the classification of parse
// failures into end of input, cut-short input and syntax errors.

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

#include "vesh/base/error.h"

namespace base::internal {

// Where the parser stands in the text. The parser copies its stream while it
// reads a number or a string; every copy points at this one cursor, so the
// decoder can always ask where the value it was just told about ends.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  // The parser looked past the last byte: a value was cut short, not wrong.
  bool lookedPastEnd = false;
};

// A read-only RapidJSON stream over a Cursor. The parser treats a NUL
// character as the end of its input; past the end we hand it one, and a NUL
// inside the text shows up at an offset before the end.
class CursorStream {
 public:
  using Ch = char;

  explicit CursorStream(Cursor* cursor) : cursor_(cursor) {}

  Ch Peek() const {
    if (cursor_->pos < cursor_->text.size()) return cursor_->text[cursor_->pos];
    cursor_->lookedPastEnd = true;
    return '\0';
  }
  Ch Take() {
    const Ch c = Peek();
    if (cursor_->pos < cursor_->text.size()) ++cursor_->pos;
    return c;
  }
  std::size_t Tell() const { return cursor_->pos; }

  // Write operations, needed only for in-place parsing, which we never ask for.
  Ch* PutBegin() {
    assert(false);
    return nullptr;
  }
  void Put(Ch) { assert(false); }
  void Flush() { assert(false); }
  std::size_t PutEnd(Ch*) {
    assert(false);
    return 0;
  }

 private:
  Cursor* cursor_;
};

}  // namespace base::internal

// Copies share the cursor, so letting the parser copy the stream is safe.
template <>
struct rapidjson::StreamTraits<base::internal::CursorStream> {
  enum { copyOptimization = 1 };
};

namespace base::internal {

// Iterative: nesting depth costs heap, never call stack. Numbers arrive as
// their text, so integers are judged by how they are written.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// RFC 8259 sets no limit on a number's size and lets a \u escape name any
// code unit, but the parser refuses a number beyond a double ("too big") and
// half of a surrogate pair. It is given this copy of `text` instead, where
// such a number reads "0.000..." and such an escape "\uFFFD" (a half decodes
// as U+FFFD), each as long as the original: every offset stays valid for
// `text`, from which numbers and raw values are then taken. Absent when
// nothing needs rewriting. Well-formed text stays well-formed and malformed
// text malformed.
std::optional<std::string> parserReadableCopy(std::string_view text);

// The error for a failed parse of `cursor.text`: kind kEndOfInput when the
// text holds nothing but white space, kUnexpectedEnd when the parser ran out
// of text, otherwise "json: syntax error at offset N: <reason>".
Error parseFailure(const rapidjson::ParseResult& result, const Cursor& cursor);

}  // namespace base::internal
