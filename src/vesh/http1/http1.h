#pragma once

// The syntax of HTTP/1.1 messages (RFC 9110, RFC 9112), written once for
// both ends of a plugin's streams: the plugin's request reader, chunked body
// reader and response writer (vesh_http) and the host's request writer and
// response reader (vesh_host). Two copies of a rule drift apart, and two
// readers that frame one stream differently let a message hide inside
// another; so every byte class, field line, list, chunk-size line and
// framing rule the two sides apply lives here. Where a side may be more
// lenient than the other, the operation takes an enum naming the choice,
// with the reason beside it. Texts of errors stay with each side (their
// callers compare them); the rules here report a fault kind instead.
//
// Decisions, each the same on both sides:
// - Content-Length given more than once: byte-identical values are one
//   length (RFC 9110 section 8.6 lets a recipient merge them: they allow one
//   framing only); differing values are refused ("3" and "03" differ), and
//   so is a list in one field ("3, 3"), a sign, anything but digits, or a
//   value above 2^63-1.
// - Transfer-Encoding: exactly one field whose value is "chunked" in any
//   letter case. Any other coding, a list, a repeated field, Transfer-Encoding
//   in an HTTP/1.0 message (RFC 9112 section 6.1: faulty framing) and
//   Transfer-Encoding together with Content-Length (RFC 9112 section 6.3: a
//   sign of smuggling, to be handled as an error) are refused.
// - Chunk-size lines follow RFC 9112 section 7.1.1 to the letter:
//     chunk-size *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )
//   so "1 ;a", "1; a" and "1;a = b" are well formed, while "1;=b" (no
//   name), "1;a=" (no value), "1;a=\"b" (open quote), "1 " and "1;a " (blanks
//   with no ";" after them) are refused. llhttp 8.1 refuses the blanks and
//   accepts the empty name and value; we follow the RFC, which costs nothing
//   in safety: every reader ends the size at its first byte that is no hex
//   digit and the line at its CR LF, so no choice here frames a stream
//   differently.
// - Trailer fields that only mean something in a header section
//   (IsHeaderOnlyField; RFC 9110 section 6.5.1) refuse the whole message: a
//   reader that acted on one (llhttp ends the connection after a trailing
//   "Connection: close") and a reader that dropped it would read the rest of
//   the stream differently. Other trailer fields are checked like header
//   fields and dropped.
// - Field lines: a token name right before the colon, then the value with
//   the blanks around it dropped. A folded line (obs-fold), a blank before
//   the colon and a control byte other than HTAB in a value are refused
//   (RFC 9112 section 5 lets a server refuse them; a client refusing them
//   too is the safe reading). Lines end in CR LF only; callers strip it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/ascii.h"

namespace http1 {

// --- Bytes ---

// tchar (RFC 9110 section 5.6.2): the bytes of a token, that is of a
// method, a field name, a chunk extension name or a connection option.
inline constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Inline: the readers and the writer look up every byte of every name.
constexpr bool IsTokenByte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

// Whether `s` is a token: at least one byte, each of them a tchar.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// A field-value byte (RFC 9110 section 5.5): HTAB, SP, visible ASCII or
// obs-text (0x80-0xFF); never NUL, CR, LF, DEL or another control byte.
constexpr bool IsFieldValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// Whether every byte of `value` is a field-value byte (true for "").
inline bool IsFieldValue(std::string_view value);

// SP or HTAB, the blanks of OWS and BWS (RFC 9110 section 5.6.3).
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// --- Field lines ---

enum class FieldFault {
  kNone,
  kFolded,    // starts with a blank: obs-fold, a continuation of the line before
  kNoColon,   // no ":" at all
  kBadName,   // empty, or holding a byte that is no tchar (a blank before ":" among them)
  kBadValue,  // holding a byte that is no field-value byte
};

struct FieldLine {
  std::string_view name;   // as sent; set for every fault but kFolded and kNoColon
  std::string_view value;  // without the blanks around it; set when fault is kNone
  FieldFault fault = FieldFault::kNone;
};

// Splits one field line, without its CR LF, into its name and value:
// "Content-Type:  text/plain \t" gives "Content-Type" and "text/plain". The
// views point into `line`. The checks run in the order of FieldFault.
//
// With `canonicalName`, the name is also written there in canonical form,
// each part after a "-" starting in upper case ("x-request-ID" gives
// "X-Request-Id"), in the same pass as its check: the plugin's request
// reader files every field under that spelling. It is left as it was for
// kFolded and kNoColon, and holds unspecified bytes for kBadName.
inline FieldLine ParseFieldLine(std::string_view line, std::string* canonicalName = nullptr);

// --- Lists (RFC 9110 section 5.6.1) ---

// What ends one item of a list field.
enum class ListSeparators {
  // A comma, as the RFC says: "a, b c" holds "a" and "b c". What the host
  // reads answers by, as llhttp and other clients do, so that no two
  // clients disagree on whether an answer is the stream's last.
  kCommas,
  // A comma or a blank: "a b, c" holds "a", "b" and "c". What the plugin
  // reads Connection fields by (http::HasToken): a server may close after
  // any answer (RFC 9112 section 9.6), so taking "foo close" as a request to
  // close costs nothing, and the response writer adds no second "close"
  // beside a handler's field spelt that way.
  kCommasAndBlanks,
};

// Calls `fn(item)` for each item of the list `value` in order, with the
// blanks around it removed; empty items (",,") included.
template <typename Fn>
void ForEachListItem(std::string_view value, ListSeparators separators, Fn fn) {
  const std::string_view ends = separators == ListSeparators::kCommas ? "," : ", \t";
  for (;;) {
    const std::size_t end = value.find_first_of(ends);
    fn(TrimBlanks(value.substr(0, end)));
    if (end == std::string_view::npos) return;
    value.remove_prefix(end + 1);
  }
}

// Whether the list `value` holds `item`, ASCII letters compared in any case:
// "keep-alive, Close" holds "close"; "closed" does not.
bool HasListItem(std::string_view value, std::string_view item, ListSeparators separators);

// --- Connection options (RFC 9110 section 7.6.1, RFC 9112 section 9.3) ---

// The options of a message's Connection fields that decide whether its
// connection persists.
struct ConnectionOptions {
  bool close = false;
  bool keepAlive = false;
};

// Adds the options of one Connection field value to `options`.
void AddConnectionOptions(std::string_view value, ListSeparators separators,
                          ConnectionOptions& options);

// Whether nothing follows a message of HTTP/1.<minorVersion> with these
// options on its connection: it says "close", or it is HTTP/1.0 and does
// not say "keep-alive".
bool EndsConnection(const ConnectionOptions& options, int minorVersion);

// --- Framing (RFC 9112 section 6) ---

// The value of one Content-Length field: digits only, at most 2^63-1 (the
// largest length every reader holds); nullopt for anything else.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

// Which message a head belongs to: the two differ in what a head without
// framing fields means.
enum class MessageKind { kRequest, kResponse };

enum class BodyFraming {
  kLength,   // `Framing::length` bytes
  kChunked,  // chunked coding
  kToEnd,    // the rest of the stream
};

enum class FramingFault {
  kNone,
  kLengthAndCoding,    // both Content-Length and Transfer-Encoding
  kCodingInHttp10,     // Transfer-Encoding in an HTTP/1.0 message
  kUnsupportedCoding,  // Transfer-Encoding other than one "chunked"
  kDifferingLengths,   // Content-Length fields with different values
  kBadLength,          // a Content-Length value ParseContentLength refuses
};

struct Framing {
  BodyFraming body = BodyFraming::kLength;
  std::uint64_t length = 0;  // for kLength
  FramingFault fault = FramingFault::kNone;
  // The value at fault, for error texts: the coding that is not a lone
  // "chunked", the first Content-Length of two that differ, or the bad one.
  std::string_view value;
  std::string_view otherValue;  // for kDifferingLengths: the differing one
};

// The framing fields of one head, noted as its lines are read.
class FramingFields {
 public:
  // Notes one Transfer-Encoding or Content-Length field value (blanks
  // around it removed, as ParseFieldLine gives it). The views must stay
  // valid until Decide.
  void AddTransferEncoding(std::string_view value);
  void AddContentLength(std::string_view value);

  // How the body of the head's message is framed, by the decisions above,
  // or the first fault in the order of FramingFault. A head without either
  // field (RFC 9112 section 6.3): a request has no body (kLength, 0), a
  // response runs to the end of the stream (kToEnd). Which answers have no
  // body whatever their fields (HEAD, 1xx, 204, 304) is the reader's
  // business.
  Framing Decide(MessageKind kind, int minorVersion) const;

 private:
  int codings_ = 0;
  std::string_view coding_;  // the first, or the first that is not "chunked"
  int lengths_ = 0;
  std::string_view length_;  // the first
  bool lengthsDiffer_ = false;
  std::string_view differingLength_;  // the first unlike it
};

// --- Chunked coding (RFC 9112 section 7.1) ---

enum class ChunkFault {
  kNone,
  kBadSize,       // no hexadecimal digit first
  kSizeTooLarge,  // above 2^63-1
  kBadExtension,  // what follows the size is no well-formed extension list
};

struct ChunkLine {
  std::uint64_t size = 0;
  ChunkFault fault = ChunkFault::kNone;
};

// Reads one chunk-size line without its CR LF: "1a;name=value" gives 26.
// Extensions carry nothing either side uses; they are only checked, by the
// decision above.
ChunkLine ParseChunkLine(std::string_view line);

// Whether a field called `name` (ASCII letters in any case) only means
// something in a header section, so that a trailer holding it refuses the
// message (RFC 9110 section 6.5.1; decision above). They are the fields of
// framing (Content-Length, Transfer-Encoding, Trailer), of the connection
// (Connection, Keep-Alive, Proxy-Connection, TE, Upgrade), routing (Host),
// request controls and conditions (Expect, Max-Forwards, Range, If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range),
// authentication (Authorization, Proxy-Authorization, WWW-Authenticate,
// Proxy-Authenticate), response controls (Cache-Control, Expires, Age,
// Location, Retry-After) and of how to process the content (Content-Type,
// Content-Encoding, Content-Range).
bool IsHeaderOnlyField(std::string_view name);

// --- Inline definitions ---
// Every field line of every message goes through these: inline, they cost
// the request reader no call per line (bench/http_request_benchmark.cc).

namespace internal {

// Each tchar in the case it takes at the start of a name part, and
// elsewhere; 0 for the bytes that are no tchar. One lookup checks and spells
// a byte.
constexpr std::array<char, 256> casedTokenBytes(char (*fold)(char)) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kTokenBytes[c]) t[c] = fold(static_cast<char>(c));
  }
  return t;
}
inline constexpr std::array<char, 256> kUpperTokenBytes = casedTokenBytes(base::AsciiUpper);
inline constexpr std::array<char, 256> kLowerTokenBytes = casedTokenBytes(base::AsciiLower);

// Always inline: a call per field name cost the request reader about 1 % of
// its instructions (callgrind). Two tables rather than one indexed by the
// case: an index that depends on the byte before made the loop a tenth of
// the reader's time.
[[gnu::always_inline]] inline bool canonicalToken(std::string_view name, std::string& out) {
  out.resize(name.size());
  char* const spelt = out.data();
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char m = upper ? kUpperTokenBytes[c] : kLowerTokenBytes[c];
    if (m == 0) return false;
    spelt[i] = m;
    upper = c == '-';
  }
  return !name.empty();
}

}  // namespace internal

// Values are the bulk of a head, so they are checked eight bytes at a time:
// a word without a byte below 0x20 and without 0x7F is fine as it is; any
// other word is checked byte by byte (HTAB is allowed).
inline bool IsFieldValue(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, value.data() + i, 8);
    const std::uint64_t belowSpace = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t y = x ^ (kOnes * 0x7f);
    const std::uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((belowSpace | del) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!IsFieldValueByte(value[j])) return false;
    }
  }
  for (; i < value.size(); ++i) {
    if (!IsFieldValueByte(value[i])) return false;
  }
  return true;
}

[[gnu::always_inline]] inline FieldLine ParseFieldLine(std::string_view line,
                                                       std::string* canonicalName) {
  FieldLine out;
  if (!line.empty() && IsBlank(line.front())) {
    out.fault = FieldFault::kFolded;
    return out;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    out.fault = FieldFault::kNoColon;
    return out;
  }
  out.name = line.substr(0, colon);
  if (canonicalName ? !internal::canonicalToken(out.name, *canonicalName) : !IsToken(out.name)) {
    out.fault = FieldFault::kBadName;
    return out;
  }
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) {
    out.fault = FieldFault::kBadValue;
    return out;
  }
  out.value = value;
  return out;
}

}  // namespace http1
