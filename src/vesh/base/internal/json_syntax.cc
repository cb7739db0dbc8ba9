#include "vesh/base/internal/json_syntax.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"

namespace base::internal {
namespace {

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the escape "\uXXXX" at `at`; -1 when there is none.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = HexDigitValue(text[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isHighHalf(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowHalf(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the string whose opening quote is at `at` ends (past its closing
// quote), rewriting each lone half of a surrogate pair in `copy`.
std::size_t scanString(std::string_view text, std::size_t at, std::string& copy) {
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape; a bad one is the parser's to report
    } else if (isHighHalf(unit) && isLowHalf(escapedUnit(text, i + 6))) {
      i += 12;
    } else {
      if (isHighHalf(unit) || isLowHalf(unit)) {
        if (copy.empty()) copy.assign(text);
        copy.replace(i, 6, "\\uFFFD");  // same length: in place
      }
      i += 6;
    }
  }
  return i + 1;
}

// Where the number starting at `at` ends, rewriting it in `copy` when the
// parser might find it too big: more than 300 integer digits, or a positive
// exponent of three digits or more (a double ends near 1.8e308). It is
// rewritten only when written by the grammar, which "0.000..." then is too.
std::size_t scanNumber(std::string_view text, std::size_t at, std::string& copy) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  if (text[i] == '-') ++i;
  const std::size_t intDigits = digits();
  if (intDigits == 0 || (intDigits > 1 && text[i - intDigits] == '0')) return i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return i;
  }
  std::size_t expDigits = 0;  // of a positive exponent, leading zeros left out
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t start = i;
    while (i < text.size() && text[i] == '0') ++i;
    const std::size_t significant = digits();
    if (i == start) return i;
    if (!negative) expDigits = significant;
  }
  if (intDigits > 300 || expDigits >= 3) {  // then at least five bytes long
    if (copy.empty()) copy.assign(text);
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(at),
              copy.begin() + static_cast<std::ptrdiff_t>(i), '0');
    copy[at + 1] = '.';
  }
  return i;
}

}  // namespace

std::optional<std::string> parserReadableCopy(std::string_view text) {
  std::string copy;  // made at the first rewrite
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = scanString(text, i, copy);
    } else if (c == '-' || isDigit(c)) {
      i = scanNumber(text, i, copy);
    } else {
      ++i;
    }
  }
  if (copy.empty()) return std::nullopt;
  return copy;
}

Error parseFailure(const rapidjson::ParseResult& result, const Cursor& cursor) {
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty &&
      result.Offset() >= cursor.text.size()) {
    return Error("json: no value before the end of input", ErrorKind::kEndOfInput);
  }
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
