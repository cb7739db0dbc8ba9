#include "vesh/protocol/http/request_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"
#include "vesh/http1/http1.h"
#include "vesh/protocol/http/internal/body_reader.h"
#include "vesh/protocol/http/internal/syntax.h"

namespace http {
namespace {

using base::HexDigitValue;

base::Error headerTooLarge() {
  return base::Error("http: request header block too large", base::ErrorKind::kHeaderTooLarge);
}

base::Error bodyTooLarge() {
  return base::Error("http: request body too large", base::ErrorKind::kBodyTooLarge);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Visible ASCII only, no fragment, and every "%" starts a valid escape.
bool validTargetChars(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c <= ' ' || c >= 0x7f || c == '#') return false;
    if (c == '%' &&
        (i + 2 >= t.size() || HexDigitValue(t[i + 1]) < 0 || HexDigitValue(t[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

// The route path of an absolute-form target ("http://h:8080/a?b" gives
// "/a"), or false when `t` is not one.
bool absolutePath(std::string_view t, std::string& routePath) {
  std::size_t i = 0;
  if (t.empty() || !isAlpha(t[0])) return false;
  while (i < t.size() && (isAlpha(t[i]) || (t[i] >= '0' && t[i] <= '9') || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") return false;
  const std::string_view rest = t.substr(i + 3);
  const std::size_t pathStart = rest.find_first_of("/?");
  if (rest.empty() || pathStart == 0) return false;  // no authority
  std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  path = path.substr(0, path.find('?'));
  routePath = path.empty() ? "/" : std::string(path);
  return true;
}

// "host:port" with a numeric port, as CONNECT sends it.
bool isAuthority(std::string_view t) {
  const std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return false;
  if (t.find_first_of("/?@") != std::string_view::npos) return false;
  for (const char c : t.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// RoutePath into `out`, whose buffer is reused: this runs for every request.
void assignRoutePath(std::string_view target, std::string& out) {
  if (!target.empty() && target.front() == '/') {
    out.assign(target.substr(0, target.find('?')));
  } else if (!absolutePath(target, out)) {
    // Not `out = cond ? "*" : ""`, which GCC 12 warns about at -O3 (-Wrestrict).
    if (target == "*") {
      out.assign(1, '*');
    } else {
      out.clear();
    }
  }
}

base::Error parseTarget(std::string_view target, ParsedRequest& req) {
  if (target.empty() || !validTargetChars(target)) {
    return base::Errorf("invalid request target %q", {target});
  }
  std::string absolute;
  const bool known = target.front() == '/' || absolutePath(target, absolute) ||
                     (target == "*" && req.method == "OPTIONS") ||
                     (req.method == "CONNECT" && isAuthority(target));
  if (!known) return base::Errorf("invalid request target %q", {target});
  req.target = target;
  assignRoutePath(target, req.routePath);
  return {};
}

// Where the parts of a common request line lie in its text.
struct RequestLineParts {
  std::size_t length = 0;  // of the line taken; 0: not taken
  std::size_t methodEnd = 0;
  std::size_t targetEnd = 0;
  std::size_t pathEnd = 0;
  int minorVersion = 1;
};

// The common request line, an origin-form target with nothing to refuse,
// in one walk: method, target, route path and version found as they are
// checked. `text` is the line without its line end, or, with `lineEnd`, the
// bytes the line starts, its CR LF included in the length taken. Not taken
// for any other line, which parseRequestLine then reads and names the fault
// of.
[[gnu::always_inline]] inline RequestLineParts scanRequestLine(std::string_view text,
                                                               bool lineEnd) {
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && http1::IsTokenByte(p[i])) ++i;
  const std::size_t methodEnd = i;
  if (methodEnd == 0 || i + 1 >= size || p[i] != ' ' || p[i + 1] != '/') return {};
  ++i;
  std::size_t pathEnd = 0;  // the query's "?", once seen
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c <= ' ' || c >= 0x7f || c == '#') break;
    if (c == '%' && (i + 2 >= size || HexDigitValue(p[i + 1]) < 0 || HexDigitValue(p[i + 2]) < 0)) {
      return {};
    }
    if (c == '?' && pathEnd == 0) pathEnd = i;
  }
  const std::size_t length = i + 9 + (lineEnd ? 2 : 0);
  if (lineEnd ? size < length || p[i + 9] != '\r' || p[i + 10] != '\n' : size != length) return {};
  // " HTTP/1." is one word: compared without a call.
  std::uint64_t version;
  std::uint64_t want;
  std::memcpy(&version, p + i, 8);
  std::memcpy(&want, " HTTP/1.", 8);
  if (version != want || p[i + 8] < '0' || p[i + 8] > '9') return {};
  return {length, methodEnd, i, pathEnd == 0 ? i : pathEnd, p[i + 8] - '0'};
}

void takeRequestLine(std::string_view text, const RequestLineParts& parts, ParsedRequest& req) {
  const char* const p = text.data();
  const std::size_t targetStart = parts.methodEnd + 1;
  req.method.assign(p, parts.methodEnd);
  req.target.assign(p + targetStart, parts.targetEnd - targetStart);
  req.routePath.assign(p + targetStart, parts.pathEnd - targetStart);
  req.minorVersion = parts.minorVersion;
}

// "GET /items/42?full=1 HTTP/1.1": the method and version, and the target's
// fault, if any, in `targetFault` (the line itself is well formed then).
base::Error parseRequestLine(std::string_view line, ParsedRequest& req, base::Error& targetFault) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return base::Errorf("malformed HTTP request %q", {line});
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);

  if (!http1::IsToken(method)) return base::Errorf("invalid method %q", {method});
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return base::Errorf("malformed HTTP version %q", {version});
  }
  req.minorVersion = version[7] - '0';
  req.method = method;
  targetFault = parseTarget(target, req);
  // Kept as sent, for the answer and the log of a request refused for it.
  if (targetFault) req.target = target;
  return {};
}

// The fields the reader acts on once the head is in, as bits, so that each
// is looked up only when it came.
using FieldsSeen = unsigned;
constexpr FieldsSeen kHost = 1;
constexpr FieldsSeen kPragma = 2;
constexpr FieldsSeen kCacheControl = 4;
constexpr FieldsSeen kContentLength = 8;
constexpr FieldsSeen kTransferEncoding = 16;

// Which of those fields the canonical `name` is; 0 for any other. Only a
// name of the same length is compared, a few words inline.
[[gnu::always_inline]] inline FieldsSeen notedField(std::string_view name) {
  switch (name.size()) {
    case 4: return name == "Host" ? kHost : 0;
    case 6: return name == "Pragma" ? kPragma : 0;
    case 13: return name == "Cache-Control" ? kCacheControl : 0;
    case 14: return name == "Content-Length" ? kContentLength : 0;
    case 17: return name == "Transfer-Encoding" ? kTransferEncoding : 0;
    default: return 0;
  }
}

// The fields that decide framing, looked up once every field is in: the
// header map moves its lists as keys are added.
struct NotedFields {
  std::vector<std::string>* transferEncoding = nullptr;
  std::vector<std::string>* contentLength = nullptr;
};

NotedFields noteFields(protocol::Headers& h, FieldsSeen seen) {
  NotedFields f;
  if (seen & kTransferEncoding) f.transferEncoding = h.FindValues("Transfer-Encoding");
  if (seen & kContentLength) f.contentLength = h.FindValues("Content-Length");
  return f;
}

// Files a header under its canonical `name`, except "Host", which requests
// do not carry on to handlers.
[[gnu::always_inline]] inline void addField(std::string_view name, std::string_view value,
                                            protocol::Headers::Filler& h, FieldsSeen& seen) {
  const FieldsSeen field = notedField(name);
  if (field == kHost) return;
  seen |= field;
  h.Add(name, value);
}

// Names longer than this go the careful way.
constexpr std::size_t kMaxName = 64;

// The bytes of `w` in [lo, hi], as 0x80 in each, up to the first byte
// above 0x7F: below 0x80 the sums carry into no other byte.
constexpr std::uint64_t bytesInRange(std::uint64_t w, unsigned char lo, unsigned char hi) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  return (w + kOnes * (0x80 - lo)) & ~(w + kOnes * (0x7f - hi)) & kHighs;
}

// The common bytes of a name, eight at a time: letters, digits and
// hyphens, spelt in canonical form with no table. `w` holds the next eight
// bytes of the name, `start` 0x80 when its first byte starts a part (the
// name's first byte, or one after a hyphen). Returns how many bytes from
// the front are such bytes (8: all), their spelling in `out`.
[[gnu::always_inline]] inline std::size_t spellWord(std::uint64_t w, std::uint64_t start,
                                                    std::uint64_t& out) {
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t upper = bytesInRange(w, 'A', 'Z');
  const std::uint64_t lower = bytesInRange(w, 'a', 'z');
  const std::uint64_t hyphen = bytesInRange(w, '-', '-');
  // A byte above 0x7F is none of them; the sums carry out of it, upwards
  // only, so that the bytes before it are told right.
  const std::uint64_t common = (upper | lower | hyphen | bytesInRange(w, '0', '9')) & ~w;
  // Each letter in lower case, then those that start a part in upper case
  // (0x80 >> 2 is the 0x20 between the cases).
  const std::uint64_t starts = (hyphen << 8) | start;
  out = (w + (upper >> 2)) - (((upper | lower) & starts) >> 2);
  return common == kHighs ? 8 : static_cast<std::size_t>(std::countr_zero(~common & kHighs)) / 8;
}

// The token at the start of `p` (up to `limit` bytes) spelt in canonical form into `spelt`; returns
// its length, which stops at the first byte that is no tchar, or at `limit`.
[[gnu::always_inline]] inline std::size_t spellName(const char* p, std::size_t limit, char* spelt) {
  bool upper = true;
  std::size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words while they hold the name; the rest, from the first byte
    // that is no letter, digit or hyphen, byte by byte below.
    for (; n + 8 <= limit; n += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + n, 8);
      std::uint64_t spelt8;
      const std::size_t common = spellWord(w, upper ? 0x80 : 0, spelt8);
      std::memcpy(spelt + n, &spelt8, 8);
      if (common != 8) {
        n += common;
        if (common != 0) upper = p[n - 1] == '-';
        break;
      }
      upper = p[n + 7] == '-';
    }
  }
  for (; n < limit; ++n) {
    const auto c = static_cast<unsigned char>(p[n]);
    const char m =
        upper ? http1::internal::kUpperTokenBytes[c] : http1::internal::kLowerTokenBytes[c];
    if (m == 0) break;
    spelt[n] = m;
    upper = c == '-';
  }
  return n;
}

// The common field line in one walk: the name checked and spelt in
// canonical form up to its colon, on the stack, then the value trimmed and
// checked, and both filed into `h` with no string in between. False, having
// filed nothing, for a line that needs internal::parseField: one with a
// fault to name, or a name longer than the stack's room.
[[gnu::always_inline]] inline bool fastField(std::string_view line, protocol::Headers::Filler& h,
                                             FieldsSeen& seen) {
  char spelt[kMaxName];
  const char* const p = line.data();
  const std::size_t limit = std::min(line.size(), kMaxName);
  const std::size_t n = spellName(p, limit, spelt);
  if (n == 0 || n == limit || p[n] != ':') return false;
  const std::string_view value = http1::TrimBlanks(line.substr(n + 1));
  if (!http1::IsFieldValue(value)) return false;
  addField(std::string_view(spelt, n), value, h, seen);
  return true;
}

// The offset of the first byte from `i` on in `p[0, size)` that is no
// field-value byte, or `size`. Eight bytes at a time: a word with no byte
// below 0x20 and no 0x7F is all value; in any other the lowest flagged byte
// is a true one (the borrows only run upwards), and only HTAB among them is
// passed over.
[[gnu::always_inline]] inline std::size_t valueEnd(const char* p, std::size_t i, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t belowSpace = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t y = x ^ (kOnes * 0x7f);
    const std::uint64_t del = (y - kOnes) & ~y & kHighs;
    const std::uint64_t flagged = belowSpace | del;
    if (flagged == 0) continue;
    std::size_t j = i;
    if constexpr (std::endian::native == std::endian::little) j += std::countr_zero(flagged) / 8;
    for (; j < i + 8; ++j) {
      if (!http1::IsFieldValueByte(p[j])) return j;
    }
  }
  for (; i < size; ++i) {
    if (!http1::IsFieldValueByte(p[i])) return i;
  }
  return size;
}

// A field line read where it lies in the read buffer.
struct BufferedField {
  std::size_t length = 0;  // through its CR LF; 0: not taken
  std::string_view name;   // canonical
  FieldsSeen field = 0;    // notedField(name)
  std::string_view value;
};

// A name as it came at one place of a head read on this thread, with what
// spellName and notedField made of it. The next head mostly sends the same
// name there, which one compare of its bytes then recognises: spelling a
// name cost more than the rest of its line. Only names that were spelt go
// in, so a name taken from here is one that would be spelt the same.
struct KnownName {
  std::size_t size = 0;  // 0: none yet
  FieldsSeen field = 0;
  char raw[kMaxName]{};
  char spelt[kMaxName]{};
};
constexpr std::size_t kKnownNames = 16;  // places; a power of two
// Per thread rather than per reader: a server reads on one thread, and the
// names of its heads are alike whatever stream they come from.
thread_local std::array<KnownName, kKnownNames> knownNames;

// Whether the `n` bytes (1 to kMaxName) at `a` and `b` are the same, a word
// at a time; the last word may overlap the one before.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    std::uint32_t x[2];
    std::uint32_t y[2];
    std::memcpy(&x[0], a, 4);
    std::memcpy(&y[0], b, 4);
    std::memcpy(&x[1], a + n - 4, 4);
    std::memcpy(&y[1], b + n - 4, 4);
    return x[0] == y[0] && x[1] == y[1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// fastField on the bytes at the front of the read buffer, finding the
// line's end on the way instead of searching for it first: the value's
// check stops at the first byte that is no field-value byte, which must be
// the CR of a CR LF. Not taken for a line that is not whole in `buf` or
// that fastField would not take (a bare LF, a stray CR, a fault to name).
[[gnu::always_inline]] inline BufferedField scanField(std::string_view buf, KnownName& known,
                                                      char (&spelt)[kMaxName]) {
  const char* const p = buf.data();
  const std::size_t size = buf.size();
  BufferedField out;
  std::size_t n = known.size;
  if (n != 0 && n < size && p[n] == ':' && sameBytes(p, known.raw, n)) {
    out.name = std::string_view(known.spelt, n);
    out.field = known.field;
  } else {
    const std::size_t limit = std::min(size, kMaxName);
    n = spellName(p, limit, spelt);
    if (n == 0 || n == limit || p[n] != ':') return {};
    out.name = std::string_view(spelt, n);
    out.field = notedField(out.name);
    known.size = n;
    known.field = out.field;
    std::memcpy(known.raw, p, n);
    std::memcpy(known.spelt, spelt, n);
  }
  // Leading blanks are value bytes too: passed over first, they need no
  // bound but the buffer's.
  std::size_t first = n + 1;
  while (first < size && http1::IsBlank(p[first])) ++first;
  const std::size_t end = valueEnd(p, first, size);
  if (end + 1 >= size || p[end] != '\r' || p[end + 1] != '\n') return {};
  std::size_t last = end;
  while (last > first && http1::IsBlank(p[last - 1])) --last;
  out.length = end + 2;
  out.value = std::string_view(p + first, last - first);
  return out;
}

// The request's own texts for a framing fault; `f` names the fields.
base::Error framingError(const http1::Framing& framing, const NotedFields& f) {
  switch (framing.fault) {
    case http1::FramingFault::kLengthAndCoding:
      // A peer in front of us that trusts the length would see the rest of
      // the stream differently, and the next message in it would be one only
      // we read.
      return base::Error("http: request has both Content-Length and Transfer-Encoding");
    case http1::FramingFault::kCodingInHttp10:
      return base::Error("http: Transfer-Encoding in HTTP/1.0 request");
    case http1::FramingFault::kUnsupportedCoding: {
      std::string all;
      for (const std::string& v : *f.transferEncoding)
        all.append(all.empty() ? "" : ", ").append(v);
      return base::Errorf("http: unsupported transfer encoding %q", {all});
    }
    case http1::FramingFault::kDifferingLengths:
      return base::Errorf("http: conflicting Content-Length values %q and %q",
                          {framing.value, framing.otherValue});
    case http1::FramingFault::kBadLength:
      return base::Errorf("http: bad Content-Length %q", {framing.value});
    case http1::FramingFault::kNone: break;
  }
  return {};
}

// Decides where the body ends, by the rules of vesh/http1/http1.h. A
// declared length over the limit fails here, before any of the body is
// read; the body is set up all the same, so that it can be skipped.
base::Error setBody(const std::shared_ptr<BufferedReader>& in, const RequestLimits& limits,
                    const NotedFields& f, ParsedRequest& req) {
  http1::FramingFields fields;
  if (f.transferEncoding) {
    for (const std::string& v : *f.transferEncoding) fields.AddTransferEncoding(v);
  }
  if (f.contentLength) {
    for (const std::string& v : *f.contentLength) fields.AddContentLength(v);
  }
  // A body reader left by the previous request, reused when nobody holds it.
  std::shared_ptr<base::InputStream> spare = std::move(req.body);
  const http1::Framing framing = fields.Decide(http1::MessageKind::kRequest, req.minorVersion);
  if (framing.fault != http1::FramingFault::kNone) return framingError(framing, f);
  if (framing.body == http1::BodyFraming::kChunked) {
    req.chunked = true;
    req.body =
        std::make_shared<internal::ChunkedBody>(in, limits.maxBodyBytes, limits.maxHeaderBytes);
    return {};
  }
  if (f.contentLength) f.contentLength->resize(1);  // identical repeats are one length
  req.bodyLength = framing.length;
  // The exact type, which a typeid comparison finds without the search
  // through the bases that a dynamic_cast makes.
  base::InputStream* const old = spare.get();
  auto* length = old != nullptr && typeid(*old) == typeid(internal::LengthBody)
                     ? static_cast<internal::LengthBody*>(old)
                     : nullptr;
  if (length != nullptr && spare.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // as in protocol::NewRequest
    length->Restart(in, framing.length);
    req.body = std::move(spare);
  } else {
    req.body = std::make_shared<internal::LengthBody>(in, framing.length);
  }
  if (limits.maxBodyBytes != 0 && framing.length > limits.maxBodyBytes) return bodyTooLarge();
  return {};
}

void addCacheControl(protocol::Headers& h, FieldsSeen seen) {
  if (!(seen & kPragma) || (seen & kCacheControl)) return;
  const std::vector<std::string>* pragma = h.FindValues("Pragma");
  if (pragma && pragma->front() == "no-cache") {
    h["Cache-Control"] = {"no-cache"};
  }
}

class HeaderReader {
 public:
  HeaderReader(BufferedReader& in, std::size_t max)
      : in_(in), max_(max), room_(max == 0 ? SIZE_MAX : max) {}

  // The bytes buffered, for a line read where it lies.
  std::string_view buffered() const { return in_.BufferedBytes(); }

  // Takes the first `length` bytes of buffered(), a whole line read there,
  // when the head's limit leaves room for it; false leaves them for next(),
  // which names the fault.
  bool take(std::size_t length) {
    if (length > room_) return false;
    room_ -= length;
    in_.Skip(length);
    return true;
  }

  // The next line without its line end.
  base::Error next(std::string_view& content) {
    std::string_view line;
    if (room_ == 0) return headerTooLarge();
    // Most lines are in the buffer already.
    if (in_.TakeBufferedLine(line)) {
      if (line.size() > room_) return headerTooLarge();
    } else {
      auto [l, err] = in_.ReadLine(spill_, max_ == 0 ? 0 : room_);
      if (err.kind() == base::ErrorKind::kTooLarge) return headerTooLarge();
      if (err) return err;
      line = l;
    }
    room_ -= line.size();
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {  // the "\n" is there
      content = line.substr(0, line.size() - 2);
      return {};
    }
    return internal::stripLineEnd(line, content);
  }

 private:
  BufferedReader& in_;
  std::size_t max_;
  // What the limit leaves for the rest of the head; without a limit more
  // than any head reaches.
  std::size_t room_;
  std::string spill_;
};

}  // namespace

std::string RoutePath(std::string_view target) {
  std::string path;
  assignRoutePath(target, path);
  return path;
}

// What a fault of the request itself (not of its framing) does to the read.
enum class OnFault {
  kFail,    // ReadRequest: it fails the read at once
  kReadOn,  // ReadRequestHead: it is noted and the head read to its end
};

// Empties `req` for the next request, keeping the storage of its strings and
// headers, and its body when only `req` holds it, for setBody to reuse.
void resetForReuse(ParsedRequest& req) {
  req.method.clear();
  req.target.clear();
  req.routePath.clear();
  req.minorVersion = 1;
  req.headers.Clear();
  if (req.body.use_count() != 1) req.body.reset();  // kept for setBody
  req.chunked = false;
  req.bodyLength = 0;
  // An absent error is a new one: most requests have none to drop.
  if (req.fault) req.fault = {};
}

// ReadRequest and ReadRequestHead into `req` (reset first); on failure `req`
// holds what was read of the head.
void readRequest(const std::shared_ptr<BufferedReader>& in, const RequestLimits& limits,
                 OnFault onFault, ParsedRequest& req, base::Error& outErr) {
  resetForReuse(req);
  HeaderReader lines(*in, limits.maxHeaderBytes);

  // Lines whole in the buffer are read where they lie, each in one walk
  // that also finds its end; any other line, and any line with a fault,
  // goes through lines.next() and the careful parsers.
  std::string_view line;
  const std::string_view first = lines.buffered();
  if (const RequestLineParts parts = scanRequestLine(first, true);
      parts.length != 0 && lines.take(parts.length)) {
    takeRequestLine(first, parts, req);
  } else {
    do {  // empty lines may trail the previous message
      if ((outErr = lines.next(line))) return;
    } while (line.empty());
    if (const RequestLineParts parts = scanRequestLine(line, false); parts.length != 0) {
      takeRequestLine(line, parts, req);
    } else if ((outErr = parseRequestLine(line, req, req.fault))) {
      return;
    }
  }
  if (req.fault && onFault == OnFault::kFail) {
    outErr = std::move(req.fault);
    return;
  }

  std::string name;
  FieldsSeen seen = 0;
  char spelt[kMaxName];
  std::array<KnownName, kKnownNames>& known = knownNames;
  // In order by the end of the head, or of what was read of it.
  protocol::Headers::Filler fields(req.headers);
  for (std::size_t place = 0;; ++place) {
    const std::string_view buf = lines.buffered();
    if (buf.size() >= 2 && buf[0] == '\r' && buf[1] == '\n' && lines.take(2)) break;
    if (const BufferedField f = scanField(buf, known[place % kKnownNames], spelt);
        f.length != 0 && lines.take(f.length)) {
      if (f.field == kHost) continue;
      seen |= f.field;
      fields.Add(f.name, f.value);
      continue;
    }
    base::Error err = lines.next(line);
    if (err.IsEndOfInput()) err = base::UnexpectedEnd();
    if ((outErr = std::move(err))) return;
    if (line.empty()) break;
    if (fastField(line, fields, seen)) continue;
    std::string_view value;
    if ((outErr = internal::parseField(line, name, value))) return;
    addField(name, value, fields, seen);
  }
  fields.Done();
  addCacheControl(req.headers, seen);
  base::Error bodyErr = setBody(in, limits, noteFields(req.headers, seen), req);
  if (!bodyErr) return;
  // Of the framing faults only a declared length over the limit leaves the
  // body's end certain.
  if (onFault == OnFault::kReadOn && bodyErr.kind() == base::ErrorKind::kBodyTooLarge) {
    if (!req.fault) req.fault = std::move(bodyErr);
    return;
  }
  outErr = std::move(bodyErr);
}

base::Result<ParsedRequest> ReadRequest(const std::shared_ptr<BufferedReader>& in,
                                        const RequestLimits& limits) {
  base::Result<ParsedRequest> out;
  readRequest(in, limits, OnFault::kFail, out.value, out.err);
  if (out.err) out.value = {};
  return out;
}

base::Result<ParsedRequest> ReadRequestHead(const std::shared_ptr<BufferedReader>& in,
                                            const RequestLimits& limits) {
  base::Result<ParsedRequest> out;
  readRequest(in, limits, OnFault::kReadOn, out.value, out.err);
  return out;
}

base::Error ReadRequestInto(const std::shared_ptr<BufferedReader>& in, const RequestLimits& limits,
                            bool headOnly, ParsedRequest& out) {
  base::Error err;
  readRequest(in, limits, headOnly ? OnFault::kReadOn : OnFault::kFail, out, err);
  return err;
}

base::Error DiscardBody(base::InputStream& body) {
  if (body.Failure()) return {};
  char buf[4096];
  for (;;) {
    auto [n, err] = body.Read(buf);
    if (err.IsEndOfInput()) return {};
    if (err) return err;
  }
}

base::Result<std::string> ReadBody(base::InputStream& body) { return base::ReadAll(body); }

}  // namespace http
