#include "vesh/protocol/http/response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/base/ascii.h"
#include "vesh/http1/http1.h"
#include "vesh/protocol/http/internal/response_head.h"
#include "vesh/protocol/http/internal/streamed_head.h"
#include "vesh/protocol/http/sniff.h"

namespace http {
namespace {

constexpr std::string_view kRequestIdKey = "X-Request-Id";
constexpr std::string_view kContentTypeKey = "Content-Type";
constexpr std::string_view kContentLengthKey = "Content-Length";
constexpr std::string_view kTransferEncodingKey = "Transfer-Encoding";
constexpr std::string_view kTrailerKey = "Trailer";
constexpr std::string_view kConnectionKey = "Connection";
constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kCopyBodyMax = 4096;
constexpr std::size_t kKeptBufferMax = 16 * 1024;

// The response as it will go out. Once the status is fixed, neither it nor
// the set of headers changes any more.
//
// The header set is the response's own map seen through two overrides, the
// request id and the sniffed type, so that no header is copied. "X-Request-Id"
// always replaces an own entry of that key; the sniffed type is only ever set
// when there is no own "Content-Type" entry.
struct Record {
  Record(const protocol::Headers& headers, const WriteOptions& options)
      : own(headers), anyCaseKeys(options.anyCaseKeys), lengthFromBody(options.lengthFromBody) {}

  protocol::ResponseStatus status = protocol::Ok;
  bool statusFixed = false;
  const protocol::Headers& own;
  bool anyCaseKeys;     // own keys name a header in any letter case
  bool lengthFromBody;  // own framing keys count for nothing
  std::string_view requestId;
  std::string sniffedType;
  std::string body;

  void fixStatus(protocol::ResponseStatus code) {
    if (statusFixed) return;
    status = code;
    statusFixed = true;
  }
};

std::string_view statusText(protocol::ResponseStatus code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool bodyAllowedForStatus(protocol::ResponseStatus code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

// Whether a handler's entry under `key` is written as it stands. The
// framing is ours alone: a framing header under any spelling of its name
// would contradict it (a lower-case "content-length" is still read as the
// length by every peer). "Trailer" frames nothing; only its exact spelling
// is held back, as no trailer ever follows. "X-Request-Id" comes from the
// transaction identifier. A key that is no token would break the line.
// Decided by length first: most keys match none of the names.
template <bool (*isToken)(std::string_view)>
bool isWrittenKeyWith(std::string_view key, bool anyCaseKeys) {
  switch (key.size()) {
    case kTrailerKey.size():
      if (key == kTrailerKey) return false;
      break;
    case kRequestIdKey.size():
      if (anyCaseKeys ? base::EqualsIgnoreCase(key, kRequestIdKey) : key == kRequestIdKey) {
        return false;
      }
      break;
    case kContentLengthKey.size():
      if (base::EqualsIgnoreCase(key, kContentLengthKey)) return false;
      break;
    case kTransferEncodingKey.size():
      if (base::EqualsIgnoreCase(key, kTransferEncodingKey)) return false;
      break;
  }
  return isToken(key);
}

bool isWrittenKey(std::string_view key, bool anyCaseKeys) {
  return isWrittenKeyWith<http1::IsToken>(key, anyCaseKeys);
}

// The own entry for `key`: exactly that key, or with anyCaseKeys the first
// key equal to it in any letter case.
const std::vector<std::string>* ownEntry(const Record& rec, std::string_view key) {
  if (!rec.anyCaseKeys) {
    return rec.own.FindValues(key);
  }
  for (const auto& [k, values] : rec.own) {
    if (base::EqualsIgnoreCase(k, key)) return &values;
  }
  return nullptr;
}

// The first value of the own entry for `key`, if the entry has one.
std::optional<std::string_view> firstValue(const Record& rec, std::string_view key) {
  const std::vector<std::string>* values = ownEntry(rec, key);
  if (values == nullptr || values->empty()) return std::nullopt;
  return std::string_view(values->front());
}

// The length a handler's "Content-Length" value declares (digits that fit
// 63 bits, as on the wire), with blanks and line ends around it forgiven;
// anything else, a sign included, declares none.
std::optional<std::int64_t> declaredLength(std::string_view value) {
  const std::size_t begin = value.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return std::nullopt;
  value = value.substr(begin, value.find_last_not_of(" \t\r\n") - begin + 1);
  const std::optional<std::uint64_t> n = http1::ParseContentLength(value);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

void appendDecimal(std::string& out, std::int64_t n) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Bytes that are no field-value byte would end the line (CR, LF) or make
// strict peers refuse the whole message, so each becomes a space; blanks
// and such bytes at either end go.
void appendFieldValue(std::string& out, std::string_view value) {
  // Most values are clean: nothing to trim at either end, no byte to patch,
  // which a check of eight bytes at a time finds.
  const auto visible = [](char c) { return !http1::IsBlank(c) && http1::IsFieldValueByte(c); };
  if (!value.empty() && visible(value.front()) && visible(value.back()) &&
      http1::IsFieldValue(value)) {
    out.append(value);
    return;
  }
  const auto blank = [](char c) { return http1::IsBlank(c) || !http1::IsFieldValueByte(c); };
  const auto first = std::find_if_not(value.begin(), value.end(), blank);
  const auto last =
      std::find_if_not(value.rbegin(), std::make_reverse_iterator(first), blank).base();
  // Copy first, then patch: values rarely hold a control byte.
  const std::size_t start = out.size();
  out.append(first, last);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (!http1::IsFieldValueByte(out[i])) out[i] = ' ';
  }
}

// How the peer finds the end of the body.
enum class Framing {
  kLength,       // "Content-Length: N" first, exactly N body bytes
  kEmptyLength,  // "Content-Length: 0" after the other headers, if the status allows a body
  kClose,        // "Connection: close"; the body ends with the stream
};

struct FramingChoice {
  Framing framing;
  std::int64_t length = 0;
};

FramingChoice chooseFraming(const Record& rec) {
  if (rec.lengthFromBody) {
    if (rec.body.empty()) return {Framing::kEmptyLength};
    return {Framing::kLength, static_cast<std::int64_t>(rec.body.size())};
  }
  const auto value = firstValue(rec, kContentLengthKey);
  const std::optional<std::int64_t> n = value ? declaredLength(*value) : std::nullopt;
  if (n && *n > 0) return {Framing::kLength, *n};
  if (n && *n == 0 && rec.body.empty()) return {Framing::kEmptyLength};
  return {Framing::kClose};
}

// "HTTP/1.1 404 Not Found\r\n"; a code without a phrase ends in "299 \r\n".
void appendStatusLine(std::string& head, protocol::ResponseStatus code) {
  head += "HTTP/1.1 ";
  if (code < 100) head.append(code < 10 ? "00" : "0");
  appendDecimal(head, code);
  head += ' ';
  head += statusText(code);
  head += "\r\n";
}

// "X-Request-Id: abc\r\n"
void appendHeaderLine(std::string& head, std::string_view key, std::string_view value) {
  head += key;
  head += ": ";
  appendFieldValue(head, value);
  head += "\r\n";
}

// One line per value, in ascending byte order of the keys; the overrides are
// merged in at their places. The sniffed type comes from our own table and
// goes out unchecked; everything else a handler could have set is cleaned.
void appendHeaderLines(std::string& head, const Record& rec) {
  struct Override {
    std::string_view key, value;
    bool checked;
  };
  Override overrides[2];
  std::size_t count = 0;
  if (!rec.sniffedType.empty()) overrides[count++] = {kContentTypeKey, rec.sniffedType, false};
  overrides[count++] = {kRequestIdKey, rec.requestId, true};
  const auto appendOverride = [&head](const Override& o) {
    if (o.checked) return appendHeaderLine(head, o.key, o.value);
    head.append(o.key).append(": ").append(o.value).append("\r\n");
  };

  std::size_t next = 0;
  for (const auto& [key, values] : rec.own) {
    for (; next < count && overrides[next].key < key; ++next) appendOverride(overrides[next]);
    if (!isWrittenKey(key, rec.anyCaseKeys)) continue;
    for (const std::string& value : values) appendHeaderLine(head, key, value);
  }
  for (; next < count; ++next) appendOverride(overrides[next]);
}

// The lines around the headers, as decided before the head is built.
struct HeadShape {
  protocol::ResponseStatus code;
  FramingChoice framing;
  bool closeLine;        // "Connection: close" after the status line
  bool emptyLengthLine;  // "Content-Length: 0" after the headers
};

// The careful builder: part by part, each value cleaned as it goes.
void appendHead(std::string& head, const Record& rec, const HeadShape& shape) {
  appendStatusLine(head, shape.code);
  if (shape.framing.framing == Framing::kLength) {
    head += "Content-Length: ";
    appendDecimal(head, shape.framing.length);
    head += "\r\n";
  } else if (shape.closeLine) {
    head += "Connection: close\r\n";
  }
  appendHeaderLines(head, rec);
  if (shape.emptyLengthLine) head += "Content-Length: 0\r\n";
  head += "\r\n";
}

// The high bit of each byte of `word` below 0x20 or equal to DEL, and
// perhaps of bytes above such a byte (a borrow runs on), never of a byte
// when the word holds none: zero means the word holds no such byte.
constexpr std::uint64_t controlBits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t belowSpace = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t y = word ^ (kOnes * 0x7f);
  const std::uint64_t del = (y - kOnes) & ~y & kHighs;
  return belowSpace | del;
}

// A byte that may stand first or last in a value as it is written: no
// blank, no byte appendFieldValue would patch.
// That is, above the space and no DEL (obs-text included).
constexpr bool isValueEnd(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7f;
}
static_assert([] {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (isValueEnd(ch) != (!http1::IsBlank(ch) && http1::IsFieldValueByte(ch))) return false;
  }
  return true;
}());

// http1::IsToken four bytes a step, with no branch per byte: keys are
// checked on every answer.
bool isTokenKey(std::string_view key) {
  const std::size_t n = key.size();
  if (n == 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto& table = http1::kTokenBytes;
  bool ok = true;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ok = ok & table[p[i]] & table[p[i + 1]] & table[p[i + 2]] & table[p[i + 3]];
  }
  for (; i < n; ++i) ok = ok & table[p[i]];
  return ok;
}

// Keys of 8 to 16 bytes that passed isTokenKey lately on this thread, one
// per length, each held as its first and last eight bytes: a serving loop
// writes the same few keys on every answer, and comparing two words costs
// less than looking up each byte. Other lengths are checked every time.
bool isTokenKeyRemembered(std::string_view key) {
  constexpr std::size_t kMin = 8, kMax = 16;
  const std::size_t n = key.size();
  if (n < kMin || n > kMax) return isTokenKey(key);
  struct Known {
    std::uint64_t head = 0, tail = 0;
    std::size_t size = 0;  // 0: none yet
  };
  thread_local Known known[kMax - kMin + 1];
  std::uint64_t head, tail;
  std::memcpy(&head, key.data(), 8);
  std::memcpy(&tail, key.data() + n - 8, 8);
  Known& k = known[n - kMin];
  if (k.size == n && k.head == head && k.tail == tail) return true;
  if (!isTokenKey(key)) return false;
  k = {head, tail, n};
  return true;
}

// Copies `n` bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two
// overlapping words: the first and the last.
template <typename Word>
inline void copyEnds(char* dst, const char* src, std::size_t n) {
  Word first, last;
  std::memcpy(&first, src, sizeof first);
  std::memcpy(&last, src + n - sizeof last, sizeof last);
  std::memcpy(dst, &first, sizeof first);
  std::memcpy(dst + n - sizeof last, &last, sizeof last);
}

struct Block16 {
  char bytes[16];
};

// Copies `n` bytes. Header keys and values are mostly under 32 bytes, which
// two overlapping loads of 8 or 16 move without a call.
inline void copyShort(char* dst, const char* src, std::size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    copyEnds<Block16>(dst, src, n);
  } else if (n >= 8) {
    copyEnds<std::uint64_t>(dst, src, n);
  } else if (n >= 4) {
    copyEnds<std::uint32_t>(dst, src, n);
  } else if (n >= 2) {
    copyEnds<std::uint16_t>(dst, src, n);
  } else if (n == 1) {
    *dst = *src;
  }
}

// Writes a message over a string from its start, each part one copy with
// no capacity check and no call of its own; room() makes space for the
// parts that follow. The string keeps its size: the bytes past written()
// are left from earlier messages, where a resize would have cleared them
// first on every message.
class RawWriter {
 public:
  RawWriter(std::string& out, std::size_t room) : out_(out), p_(out.data()), end_(p_ + out.size()) {
    this->room(room);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t used = p_ - out_.data();
    out_.resize(std::max({out_.capacity(), 2 * out_.size(), used + n}));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  std::string_view written() const {
    return {out_.data(), static_cast<std::size_t>(p_ - out_.data())};
  }

  // Each put needs room() for its bytes first.
  void put(std::string_view bytes) {
    copyShort(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  template <std::size_t N>
  void putLiteral(const char (&bytes)[N]) {
    std::memcpy(p_, bytes, N - 1);
    p_ += N - 1;
  }
  // At most 20 bytes. Lengths that fit 32 bits, nearly all, take the
  // cheaper 32-bit division.
  void putDecimal(std::uint64_t n) {
    char digits[20];
    char* d = digits + sizeof digits;
    for (; n > UINT32_MAX; n /= 10) *--d = static_cast<char>('0' + n % 10);
    auto m = static_cast<std::uint32_t>(n);
    do {
      *--d = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m != 0);
    put(std::string_view(d, digits + sizeof digits - d));
  }
  // Puts `value` if it goes out as it stands under appendFieldValue (no
  // blank or other byte to trim at either end, none to patch; "" is
  // written as ""), and returns whether it did. Checked as it is copied,
  // eight bytes at a time, the last eight overlapping the ones before; only
  // a value with a flagged word (a tab, or a byte to patch) is looked at
  // byte by byte.
  bool putCleanValue(std::string_view value) {
    const std::size_t n = value.size();
    if (n == 0) return true;
    const char* src = value.data();
    if (!isValueEnd(src[0]) || !isValueEnd(src[n - 1])) return false;
    if (n < 8) {
      for (std::size_t i = 1; i + 1 < n; ++i) {
        if (!http1::IsFieldValueByte(src[i])) return false;
      }
      copyShort(p_, src, n);
    } else {
      std::uint64_t flags = 0;
      std::uint64_t word;
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&word, src + i, 8);
        flags |= controlBits(word);
        std::memcpy(p_ + i, &word, 8);
      }
      std::memcpy(&word, src + n - 8, 8);
      flags |= controlBits(word);
      std::memcpy(p_ + n - 8, &word, 8);
      if (flags != 0 && !http1::IsFieldValue(value)) return false;
    }
    p_ += n;
    return true;
  }

 private:
  std::string& out_;
  char* p_;
  char* end_;
};

// Room for a status line: "HTTP/1.1 ", three digits, a blank, the longest
// phrase, "\r\n".
constexpr std::size_t kStatusLineMax = 9 + 3 + 1 + 40 + 2;
// Room for "Content-Length: <20 digits>\r\n" or "Connection: close\r\n".
constexpr std::size_t kFramingLineMax = 16 + 20 + 2;
// Room for "Content-Length: 0\r\n" and the empty line.
constexpr std::size_t kEndLinesMax = 19 + 2;

// "HTTP/1.1 404 Not Found\r\n", as appendStatusLine writes it: a code below
// 100 with leading zeros.
void putStatusLine(RawWriter& w, protocol::ResponseStatus code) {
  w.putLiteral("HTTP/1.1 ");
  // 0..999 here: unsigned 32-bit division is a multiply and a shift.
  const auto n = static_cast<std::uint32_t>(code);
  const std::uint32_t hundreds = n / 100, rest = n % 100;
  const char digits[4] = {static_cast<char>('0' + hundreds), static_cast<char>('0' + rest / 10),
                          static_cast<char>('0' + rest % 10), ' '};
  w.put(std::string_view(digits, 4));
  w.put(statusText(code));
  w.putLiteral("\r\n");
}

// One "key: value\r\n" line; false when the value needs cleaning.
inline bool putHeaderLine(RawWriter& w, std::string_view key, std::string_view value) {
  w.room(key.size() + value.size() + 4);
  w.put(key);
  w.putLiteral(": ");
  if (!w.putCleanValue(value)) return false;
  w.putLiteral("\r\n");
  return true;
}

// Whether override key `o` sorts before own key `key`, as appendHeaderLines
// compares them; the first bytes decide most pairs without a call.
bool sortsBefore(std::string_view o, std::string_view key) {
  if (!key.empty() && o.front() != key.front()) {
    return static_cast<unsigned char>(o.front()) < static_cast<unsigned char>(key.front());
  }
  return o < key;
}

// The fast builder: the head and then `body` over `out` from its start, the
// same bytes as appendHead and a copy of `body` behind it. Returns the
// message as it lies in `out`, or nothing, with `out` in no particular
// state, when a value would need cleaning: that is for the careful builder.
std::optional<std::string_view> putHead(std::string& out, const Record& rec, const HeadShape& shape,
                                        std::string_view body) {
  RawWriter w(out, kStatusLineMax + kFramingLineMax + 128);
  putStatusLine(w, shape.code);
  if (shape.framing.framing == Framing::kLength) {
    w.putLiteral("Content-Length: ");
    w.putDecimal(static_cast<std::uint64_t>(shape.framing.length));
    w.putLiteral("\r\n");
  } else if (shape.closeLine) {
    w.putLiteral("Connection: close\r\n");
  }
  // The overrides in key order, merged in as appendHeaderLines does. The
  // sniffed type comes from our own table and is clean.
  struct Override {
    std::string_view key, value;
  };
  Override overrides[2];
  std::size_t count = 0;
  if (!rec.sniffedType.empty()) overrides[count++] = {kContentTypeKey, rec.sniffedType};
  overrides[count++] = {kRequestIdKey, rec.requestId};
  std::size_t next = 0;
  for (const auto& [key, values] : rec.own) {
    for (; next < count && sortsBefore(overrides[next].key, key); ++next) {
      if (!putHeaderLine(w, overrides[next].key, overrides[next].value)) return std::nullopt;
    }
    if (!isWrittenKeyWith<isTokenKeyRemembered>(key, rec.anyCaseKeys)) continue;
    for (const std::string& value : values) {
      if (!putHeaderLine(w, key, value)) return std::nullopt;
    }
  }
  for (; next < count; ++next) {
    if (!putHeaderLine(w, overrides[next].key, overrides[next].value)) return std::nullopt;
  }
  w.room(kEndLinesMax + body.size());
  if (shape.emptyLengthLine) w.putLiteral("Content-Length: 0\r\n");
  w.putLiteral("\r\n");
  w.put(body);
  return w.written();
}

// Fills the record from `res`; the body is read to its end here, so a body
// that fails leaves nothing written.
base::Error record(protocol::Response& res, Record& rec) {
  rec.requestId = res.TransactionID;
  if (res.Status != protocol::Ok) rec.fixStatus(res.Status);
  if (res.Body == nullptr) return {};
  // What base::ReadAll does, without its result to move.
  if (base::Error err = res.Body->AppendRest(rec.body)) return err;
  // The body arrives here as one block, however its stream split it, so
  // detection sees the first 512 bytes of the whole body.
  if (rec.body.empty() || rec.statusFixed) return {};
  // The usual spelling first; any spelling blocks sniffing as well.
  const bool hasType =
      rec.own.contains(kContentTypeKey) || ownEntry(rec, kContentTypeKey) != nullptr;
  const auto encoding = rec.lengthFromBody ? std::nullopt : firstValue(rec, kTransferEncodingKey);
  if (!hasType && (!encoding || encoding->empty())) {
    rec.sniffedType = DetectContentType(std::string_view(rec.body).substr(0, kSniffLen));
  }
  rec.fixStatus(protocol::Ok);
  return {};
}

// The message is built in a buffer kept per thread, so that a run of small
// answers allocates none. It is taken out while in use: a stream whose Write
// sends another response builds that one in a buffer of its own. It still
// holds the last message: the fast builder writes over those bytes rather
// than have a resize clear them first.
class HeadBuffer {
 public:
  HeadBuffer() : kept_(kept()), nested_(kept_.inUse) { kept_.inUse = true; }
  ~HeadBuffer() {
    if (nested_) return;
    kept_.inUse = false;
    if (kept_.buffer.capacity() > kKeptBufferMax) std::string().swap(kept_.buffer);
  }
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;
  std::string& get() { return nested_ ? own_ : kept_.buffer; }

 private:
  struct Kept {
    std::string buffer;
    bool inUse = false;
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }
  Kept& kept_;
  const bool nested_;  // a Write of the stream sends a response of its own
  std::string own_;
};

base::Error invalidStatus(protocol::ResponseStatus code) {
  std::string msg = "http: invalid response status code ";
  appendDecimal(msg, code);
  return base::Error(std::move(msg));
}

std::string lengthError(std::int64_t declared, std::size_t actual) {
  std::string msg = "http: ContentLength=";
  appendDecimal(msg, declared);
  msg += " with Body length ";
  appendDecimal(msg, static_cast<std::int64_t>(actual));
  return msg;
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  return http1::HasListItem(list, token, http1::ListSeparators::kCommasAndBlanks);
}

base::Error responseSerializeRaw(protocol::Response& res, base::OutputStream& out) {
  return WriteResponse(res, out, {});
}

namespace {

// WriteResponse with the head built by `builder`; `fast` tells whether the
// fast builder kept it.
base::Error writeResponse(internal::HeadBuilder builder, protocol::Response& res,
                          base::OutputStream& out, const WriteOptions& options, bool& fast) {
  fast = false;
  Record rec(res.Headers, options);
  if (base::Error err = record(res, rec)) return err;

  // A status of 0 means none was set. A code outside 0..999 has no
  // three-digit wire form; sending it would corrupt the stream for the peer.
  const protocol::ResponseStatus code = rec.status == 0 ? protocol::Ok : rec.status;
  if (code < 0 || code > 999) return invalidStatus(code);

  const FramingChoice choice = chooseFraming(rec);
  const HeadShape shape{
      .code = code,
      .framing = choice,
      .closeLine = choice.framing == Framing::kClose &&
                   !HasToken(firstValue(rec, kConnectionKey).value_or(""), "close"),
      .emptyLengthLine = choice.framing == Framing::kEmptyLength && bodyAllowedForStatus(code),
  };

  std::string_view body = options.body ? std::string_view(rec.body) : std::string_view();
  if (choice.framing == Framing::kLength) {
    body = body.substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(choice.length, body.size())));
  }
  // One write either way: a small body is cheaper to copy behind the head
  // than to gather; a large one goes out from where it lies.
  const bool copyBody = body.size() <= kCopyBodyMax;
  const std::string_view copied = copyBody ? body : std::string_view();
  HeadBuffer buffer;
  std::string& head = buffer.get();
  std::optional<std::string_view> message;
  if (builder == internal::HeadBuilder::kFast) message = putHead(head, rec, shape, copied);
  fast = message.has_value();
  if (!fast) {
    head.clear();
    head.reserve(256 + copied.size());
    appendHead(head, rec, shape);
    head.append(copied);
    message = head;
  }
  base::Error err;
  if (copyBody) {
    err = out.Write(*message);
  } else {
    const std::string_view parts[] = {*message, body};
    err = out.WriteV(parts);
  }
  if (err) return err;
  if (choice.framing == Framing::kLength && std::uint64_t(choice.length) != rec.body.size()) {
    return base::Error(lengthError(choice.length, rec.body.size()));
  }
  return {};
}

}  // namespace

base::Error WriteResponse(protocol::Response& res, base::OutputStream& out,
                          const WriteOptions& options) {
  bool fast;
  return writeResponse(internal::HeadBuilder::kFast, res, out, options, fast);
}

internal::WriteTrace internal::WriteResponseWith(HeadBuilder builder, protocol::Response& res,
                                                 base::OutputStream& out,
                                                 const WriteOptions& options) {
  WriteTrace trace;
  trace.err = writeResponse(builder, res, out, options, trace.fastHead);
  return trace;
}

base::Result<bool> internal::AppendStreamedHead(std::string& head, const protocol::Response& res,
                                                bool anyCaseKeys) {
  const protocol::ResponseStatus code = res.Status == 0 ? protocol::Ok : res.Status;
  if (code < 0 || code > 999) return {false, invalidStatus(code)};
  Record rec(res.Headers, {.anyCaseKeys = anyCaseKeys});
  rec.requestId = res.TransactionID;
  appendStatusLine(head, code);
  const bool body = bodyAllowedForStatus(code);
  if (body && res.Stream && res.Stream->Length) {
    head += "Content-Length: ";
    appendDecimal(head, static_cast<std::int64_t>(*res.Stream->Length));
    head += "\r\n";
  } else if (body) {
    head += "Transfer-Encoding: chunked\r\nTrailer: ";
    head += kErrorTrailerKey;
    head += "\r\n";
  }
  // Guessing a type would mean holding the first bytes back.
  if (body && ownEntry(rec, kContentTypeKey) == nullptr) {
    rec.sniffedType = "application/octet-stream";
  }
  appendHeaderLines(head, rec);
  head += "\r\n";
  return {body, {}};
}

}  // namespace http
