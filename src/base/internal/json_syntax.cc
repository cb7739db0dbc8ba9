/*
 * Turns a failed RapidJSON parse into an Error that tells three cases apart: no value at all,
 * input that breaks off too early, and a syntax error with its offset. parseFailure tests for them
 * in that order, and syntaxReason supplies the wording for the last.
 */
#include "vesh/base/internal/json_syntax.h"

#include <string_view>

#include "vesh/base/format.h"

namespace base::internal {
namespace {

// The views point at string literals, so they stay valid. Codes without a case of their own get
// the general text.
std::string_view syntaxReason(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "invalid character NUL looking for the beginning of a value";
    case rapidjson::kParseErrorValueInvalid: return "invalid value";
    case rapidjson::kParseErrorObjectMissName: return "expected a member name in double quotes";
    case rapidjson::kParseErrorObjectMissColon: return "expected ':' after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid hexadecimal digits in a \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid UTF-16 surrogate pair in a \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:  // a NUL byte; the end is told apart before
      return "invalid character NUL in a string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "invalid encoding in a string";
    case rapidjson::kParseErrorNumberTooBig: return "number too big to be read";
    case rapidjson::kParseErrorNumberMissFraction: return "expected digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent: return "expected digits in the exponent";
    default: return "malformed JSON";
  }
}

}  // namespace

Error parseFailure(const rapidjson::ParseResult& result, const Cursor& cursor) {
  // Goes first, since blank input may also have made the parser look past its end. The same code
  // before the end means a NUL byte, which the parser takes for the end of its input, and must not
  // count as one here.
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty &&
      result.Offset() >= cursor.text.size()) {
    return Error("json: no value before the end of input", ErrorKind::kEndOfInput);
  }
  // The parser's own code would only name the piece it missed, such as a bracket, so the cursor's
  // flag decides.
  if (cursor.lookedPastEnd) {
    return Error("unexpected end of JSON input", ErrorKind::kUnexpectedEnd);
  }
  const std::size_t offset = result.Offset();
  std::string_view reason = syntaxReason(result.Code());
  // The parser reports a raw control character in a string as a bad escape.
  if (result.Code() == rapidjson::kParseErrorStringEscapeInvalid && offset < cursor.text.size() &&
      static_cast<unsigned char>(cursor.text[offset]) < 0x20) {
    reason = "invalid control character in a string";
  }
  return Errorf("json: syntax error at offset %d: %s", {offset, reason});
}

}  // namespace base::internal
