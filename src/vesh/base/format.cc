/*
 * Printf-style formatting that reports mistakes inside the output text. Appendf copies literal
 * text, parses each conversion into a Directive and passes it with the next argument to fmtArg,
 * which picks a formatter by the argument's kind. A formatter returns false, with nothing
 * appended, when the verb does not suit, and fmtArg then has badVerb write the complaint. Finished
 * text goes through pad or padNumber, which apply the width.
 */
#include "vesh/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vesh/base/ascii.h"
#include "vesh/base/internal/utf8.h"

namespace base {

using internal::appendRune;
using internal::quote;
using internal::quoteRune;
using internal::runeCount;
using internal::runeLen;
using internal::truncateRunes;
namespace {

// Nothing here is marked hot: a log entry of plain conversions is formatted
// by the logger's own fast path, and these functions would only stand between
// the pieces of that path in the linker's run of hot code.

// Widths and precisions beyond this are refused, so a hostile format cannot
// make us allocate gigabytes.
constexpr int kMaxWidth = 1'000'000;

// One parsed conversion. A width or precision of -1 means none was given.
struct Directive {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false;  // "%+v": the detailed form, not a sign
  int width = -1;
  int prec = -1;
  std::string_view verb;  // one UTF-8 sequence
  // Gives '\0' for a multi-byte verb, which matches no case in the formatters, so such a verb ends
  // up in badVerb with its full text.
  char v() const { return verb.size() == 1 ? verb[0] : '\0'; }
};

std::string_view typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kBool: return "bool";
    case Arg::Kind::kInt: return "int";
    case Arg::Kind::kUint: return "uint";
    case Arg::Kind::kFloat: return "float64";
    case Arg::Kind::kString: return "string";
    case Arg::Kind::kError: return "error";
    case Arg::Kind::kStringer: return "Stringer";
    case Arg::Kind::kNil: break;
  }
  return "<nil>";
}

// Whether a "0" flag may pad this kind of value with zeros.
enum class ZeroPad { kAllowed, kSpacesOnly };

// Pads `body` to the width: left with spaces (or zeros), right with "-".
void pad(std::string& out, const Directive& s, std::string_view body, ZeroPad zeroPad) {
  if (s.width <= 0) {
    out.append(body);
    return;
  }
  // Width counts runes, not bytes, so a two-byte letter takes one column.
  const std::size_t n = runeCount(body);
  const std::size_t fill = s.width > 0 && static_cast<std::size_t>(s.width) > n ? s.width - n : 0;
  if (s.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else {
    // Zeros are used only on the left; with "-" the branch above pads with spaces whatever the "0"
    // flag says.
    out.append(fill, s.zero && zeroPad == ZeroPad::kAllowed ? '0' : ' ');
    out.append(body);
  }
}

// A number: sign, prefix and digits; zero padding goes between prefix and
// digits ("-0x00ff").
void padNumber(std::string& out, const Directive& s, std::string_view sign, std::string_view prefix,
               std::string_view digits, bool zeroAllowed) {
  // With "%#07x" and -255, n is 5 ("-", "0x", "ff"), so two zeros go in and the result is -0x00ff.
  const std::size_t n = sign.size() + prefix.size() + digits.size();
  if (s.zero && zeroAllowed && !s.minus && s.width > 0 && static_cast<std::size_t>(s.width) > n) {
    out.append(sign);
    out.append(prefix);
    out.append(s.width - n, '0');
    out.append(digits);
    return;
  }
  std::string body;
  body.reserve(n);
  body.append(sign).append(prefix).append(digits);
  // Spaces only, since zeros put in front of the assembled body would land before the sign.
  pad(out, s, body, ZeroPad::kSpacesOnly);
}

// With "#" alone the prefix appears once (0x6162); with "# " it is repeated for each byte (0x61
// 0x62).
void fmtHexBytes(std::string& out, const Directive& s, std::string_view bytes) {
  const char* digits = s.v() == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (s.space && i > 0) body += ' ';
    if (s.sharp && (s.space || i == 0)) body += s.v() == 'X' ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(bytes[i]);
    body += digits[b >> 4];
    body += digits[b & 0xF];
  }
  pad(out, s, body, ZeroPad::kSpacesOnly);
}

// Returns false when the verb does not suit a text.
bool fmtText(std::string& out, const Directive& s, std::string_view text) {
  switch (s.v()) {
    case 'v':
    case 's': pad(out, s, truncateRunes(text, s.prec), ZeroPad::kAllowed); return true;
    case 'q': pad(out, s, quote(truncateRunes(text, s.prec)), ZeroPad::kSpacesOnly); return true;
    case 'x':
    case 'X':
      // For hex the precision limits input bytes, whereas the cases above limit runes.
      fmtHexBytes(out, s,
                  text.substr(0, s.prec < 0 ? text.size() : static_cast<std::size_t>(s.prec)));
      return true;
    default: return false;
  }
}

// Takes sign and magnitude apart, so one routine serves signed and unsigned arguments over their
// full 64-bit ranges.
bool fmtInteger(std::string& out, const Directive& s, bool negative, std::uint64_t mag) {
  int base = 10;
  std::string prefix;
  const char v = s.v();
  switch (v) {
    case 'v':
    case 'd': break;
    case 'b': base = 2; break;
    case 'o':
      base = 8;
      if (s.sharp) prefix = "0";
      break;
    case 'x':
      base = 16;
      if (s.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      if (s.sharp) prefix = "0X";
      break;
    case 'c': {
      std::string r;
      appendRune(r, negative ? 0xFFFD : mag);
      pad(out, s, r, ZeroPad::kSpacesOnly);
      return true;
    }
    case 'q': {
      // Surrogates, negatives and values past 0x10FFFF are not characters and are quoted as
      // U+FFFD.
      const bool valid = !negative && mag <= 0x10FFFF && (mag < 0xD800 || mag > 0xDFFF);
      pad(out, s, "'" + quoteRune(valid ? static_cast<char32_t>(mag) : 0xFFFD, '\'') + "'",
          ZeroPad::kSpacesOnly);
      return true;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
      pad(out, s, negative ? std::string("-") + buf : std::string(buf), ZeroPad::kSpacesOnly);
      return true;
    }
    default: return false;
  }
  // Base 2 is the longest case, at 64 digits for a 64-bit magnitude, so to_chars cannot run out of
  // room.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (v == 'X') digits = AsciiToUpper(digits);
  // Precision is a minimum digit count: "%.5d" of 42 gives 00042. Zero with precision 0 has no
  // digits at all, leaving just sign, prefix and padding.
  if (s.prec >= 0) {
    if (s.prec == 0 && mag == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(s.prec))
      digits.insert(0, s.prec - digits.size(), '0');
  }
  // An octal number that already starts with 0 gets no second one: "%#o" of 0 is 0, not 00.
  if (prefix == "0" && !digits.empty() && digits[0] == '0') prefix.clear();
  const std::string_view sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
  // An explicit precision turns zero padding off: "%08.3d" of 5 is 005 after five spaces.
  padNumber(out, s, sign, prefix, digits, s.prec < 0);
  return true;
}

// Shortest digits that read back as `f`: plain notation unless the exponent
// is below -4 or at least 6 (1e+06, 123456, 0.0001, 1e-05).
std::string shortestFloat(double f, char verb) {
  char sci[64];
  // The scientific form is made first because its exponent decides the notation: 123456 gives
  // 1.23456e+05, and exponent 5 selects plain digits. The caller passes only finite magnitudes.
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  const std::size_t e = text.find('e');
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out(text);
    if (verb == 'G') out[e] = 'E';
    return out;
  }
  char fix[400];
  r = std::to_chars(fix, fix + sizeof fix, f, std::chars_format::fixed);
  return std::string(fix, r.ptr);
}

bool fmtFloat(std::string& out, const Directive& s, double f) {
  const char v = s.v();
  if (v != 'v' && v != 'f' && v != 'F' && v != 'e' && v != 'E' && v != 'g' && v != 'G')
    return false;
  // signbit also catches negative zero, which prints as -0. The digits come from the magnitude, so
  // that padNumber can put zeros between sign and digits.
  const bool negative = std::signbit(f);
  const double mag = std::fabs(f);
  std::string digits;
  if (std::isnan(f)) {
    digits = "NaN";
  } else if (std::isinf(f)) {
    digits = "Inf";
  } else if ((v == 'v' || v == 'g' || v == 'G') && s.prec < 0) {
    digits = shortestFloat(mag, v);
  } else {
    // With a precision, "v" formats as "g". "F" can share "f" because the two differ only for NaN
    // and infinities, handled above.
    const char conv = v == 'v' ? 'g' : v == 'F' ? 'f' : v;
    const char fmt[] = {'%', '.', '*', conv, '\0'};
    const int prec = s.prec < 0 ? 6 : s.prec;
    // The first call only measures. The buffer then needs one extra byte for the terminator, which
    // the last resize drops.
    const int n = std::snprintf(nullptr, 0, fmt, prec, mag);
    digits.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(digits.data(), digits.size(), fmt, prec, mag);
    digits.resize(static_cast<std::size_t>(n));
  }
  std::string_view sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
  // The sign bit of a NaN is ignored; only the flags can give it a sign.
  if (std::isnan(f)) sign = s.plus ? "+" : s.space ? " " : "";
  if (std::isinf(f) && sign.empty()) sign = "+";  // infinities always show their sign
  // NaN and infinities are padded with spaces even under "0". Unlike integers, a finite value
  // keeps zero padding when it has a precision: "%08.2f" of 3.14159 is 00003.14.
  padNumber(out, s, sign, "", digits, std::isfinite(f));
  return true;
}

void fmtArg(std::string& out, const Directive& s, const Arg& a);

void badVerb(std::string& out, const Directive& s, const Arg& a) {
  out += "%!";
  out += s.verb;
  out += '(';
  if (a.kind() == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += typeName(a);
    out += '=';
    // Formats the value afresh without the caller's flags or width. Each non-nil kind accepts "v",
    // so this cannot come back to badVerb and recurse endlessly.
    fmtArg(out, Directive{.verb = "v"}, a);
  }
  out += ')';
}

void fmtArg(std::string& out, const Directive& s, const Arg& a) {
  bool ok = false;
  switch (a.kind()) {
    case Arg::Kind::kNil:
      if (s.v() == 'v') {
        pad(out, s, "<nil>", ZeroPad::kSpacesOnly);
        ok = true;
      }
      break;
    case Arg::Kind::kBool:
      if (s.v() == 'v' || s.v() == 't') {
        pad(out, s, a.asBool() ? "true" : "false", ZeroPad::kSpacesOnly);
        ok = true;
      }
      break;
    case Arg::Kind::kInt: {
      const std::int64_t i = a.asInt();
      // Negating after the cast to unsigned is defined even for the smallest int64, whose
      // magnitude does not fit in a signed value.
      const std::uint64_t mag =
          i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      ok = fmtInteger(out, s, i < 0, mag);
      break;
    }
    case Arg::Kind::kUint: ok = fmtInteger(out, s, false, a.asUint()); break;
    case Arg::Kind::kFloat: ok = fmtFloat(out, s, a.asFloat()); break;
    case Arg::Kind::kString: ok = fmtText(out, s, a.asString()); break;
    case Arg::Kind::kError: {
      const Error& e = a.asError();
      ok = fmtText(out, s, s.plusV ? e.detailed() : e.message());
      break;
    }
    case Arg::Kind::kStringer: ok = fmtText(out, s, a.asStringer().String()); break;
  }
  if (!ok) badVerb(out, s, a);
}

// Reads a decimal number at format[i]; refuses values past kMaxWidth.
int parseNum(std::string_view format, std::size_t& i, bool& tooLarge) {
  int n = 0;
  tooLarge = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Stops accumulating once past the limit, so n stays within int, but still consumes the
    // remaining digits so that they are not taken for the verb. Without any digit the result is 0.
    if (n <= kMaxWidth) n = n * 10 + (format[i] - '0');
    ++i;
  }
  if (n > kMaxWidth) {
    tooLarge = true;
    return -1;
  }
  return n;
}

}  // namespace

void Appendf(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    Directive s;
    // Takes flags in any order and repetition. A leading 0 is consumed here, so "%05d" is the zero
    // flag and width 5.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+')
        s.plus = true;
      else if (c == '-')
        s.minus = true;
      else if (c == '#')
        s.sharp = true;
      else if (c == ' ')
        s.space = true;
      else if (c == '0')
        s.zero = true;
      else
        break;
    }
    bool tooLarge = false;
    s.width = parseNum(format, i, tooLarge);
    // A result of 0 means no width was written, as leading zeros were already read as flags.
    if (s.width == 0 && !tooLarge) s.width = -1;
    // A refused number is reported in the output and treated as not given; the conversion still
    // goes ahead and uses its argument.
    if (tooLarge) out += "%!(BADWIDTH)";
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A bare "." reads as precision 0, so "%.f" prints no fraction.
      s.prec = parseNum(format, i, tooLarge);
      if (tooLarge) out += "%!(BADPREC)";
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = format.substr(i, runeLen(format.substr(i)));
    i += s.verb.size();

    // For "v" the plus asks for the detailed form instead of a sign, so "%+v" of 5 prints 5, and
    // "#" has no effect.
    if (s.v() == 'v') {
      s.plusV = s.plus;
      s.plus = false;
      s.sharp = false;
    }
    // Consumes no argument and drops any flags or width given with it.
    if (s.v() == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    fmtArg(out, s, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      // A nil has no type name to show, so it is written once rather than as <nil>=<nil>.
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += typeName(args[k]);
      out += '=';
      fmtArg(out, Directive{.verb = "v"}, args[k]);
    }
    out += ')';
  }
}

}  // namespace base
