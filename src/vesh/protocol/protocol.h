#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace protocol {

// A header name. Keys are compared byte for byte: "content-type" and
// "Content-Type" are different keys, and nothing in this package rewrites a
// key. The request reader (http::serverHTTP::ReceiveRequest) stores every
// request header under its canonical name, the first letter and each letter
// after a hyphen in upper case, the rest in lower case: "content-type" and
// "CONTENT-TYPE" both arrive as "Content-Type", "x-request-id" as
// "X-Request-Id". Look request headers up under that spelling, or in any
// letter case with serve::Header (vesh/serve/headers.h). A response's keys
// are written as they are spelt.
using HeaderKey = std::string;

// Header values by key, first value first. Iteration runs in ascending byte
// order of the keys.
//
// The entries lie side by side in one array, sorted by key, so a lookup
// among the few headers a message carries is a short scan, and Clear() keeps
// the array, the key strings and the value lists for the next message. The
// container operations below are the ones code written against a map uses;
// unlike a map's, they invalidate every reference into the headers whenever
// a key is added or removed, and iteration yields entries whose key cannot
// be changed (a changed key would lose the order).
class Headers {
 public:
  using value_type = std::pair<HeaderKey, std::vector<std::string>>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  // The moved-from headers are empty.
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;

  // Replaces whatever is stored under `key` by a list holding `value` alone.
  void SetKeyValue(const HeaderKey& key, std::string value);
  // Replaces whatever is stored under `key` by `values`.
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);
  // The first value under `key`; empty when the key is missing or its list is.
  std::string GetKeyValue(const HeaderKey& key) const;
  // The list under `key`; empty when the key is missing.
  std::vector<std::string> GetKeyValues(const HeaderKey& key) const;

  // The list under `key`, or null when the key is missing. Valid until a key
  // is added or removed.
  const std::vector<std::string>* FindValues(std::string_view key) const;
  std::vector<std::string>* FindValues(std::string_view key);

  // The list under `key`, added empty when the key is missing.
  std::vector<std::string>& operator[](std::string_view key);
  // Appends `value` to the list under `key`, added when missing. The first
  // value of a key added goes into the storage of a value that an earlier
  // Clear() or removal gave up, so refilling recycled headers allocates
  // nothing.
  void AddValue(std::string_view key, std::string_view value);
  // Removes `key` and its list; returns how many entries went (0 or 1).
  std::size_t erase(std::string_view key);
  // Removes every entry (a value_type) for which `pred` holds; returns how
  // many went.
  template <typename Pred>
  friend std::size_t erase_if(Headers& headers, Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size_; ++i) {
      if (pred(std::as_const(headers.entries_[i]))) continue;
      if (kept != i) std::swap(headers.entries_[kept], headers.entries_[i]);
      ++kept;
    }
    const std::size_t removed = headers.size_ - kept;
    if (removed != 0) headers.orderSize_ = 0;  // entries moved
    headers.truncate(kept);
    return removed;
  }
  // Removes every entry and keeps the storage for the next entries.
  void Clear() { truncate(0); }
  void clear() { Clear(); }

  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + size_; }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Fills empty headers one field at a time in arrival order, as a reader
  // of a message does, and puts them in order once, when done: a key is
  // matched against the keys the entries held before Clear(), so refilling
  // with the fields of a like message moves and copies no key. The headers
  // read as empty until Done() (or the filler's end); after that Add files
  // a field as AddValue does. Headers that are not empty at the start are
  // filled by AddValue throughout.
  class Filler {
   public:
    explicit Filler(Headers& headers) : h_(headers), open_(headers.size_ == 0) {}
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;
    ~Filler() { Done(); }

    // AddValue(key, value), in effect once Done() ran.
    void Add(std::string_view key, std::string_view value);
    // Puts the fields added in order; the headers hold them from here on.
    void Done();

   private:
    static constexpr std::size_t kPlacedMax = 64;
    // Add once the filler is done, or past the entries it matches keys in.
    [[gnu::noinline]] void addAsValue(std::string_view key, std::string_view value);
    // The first entry with `key`, added when there is none.
    [[gnu::noinline]] std::size_t entryFor(std::string_view key);
    bool placeInOrder();

    Headers& h_;
    bool open_;
    std::size_t added_ = 0;    // fields added while open
    bool allRecalled_ = true;  // each went where the last fill's did
    // Bit i: entry i was given a value by this fill. Until then its list is
    // the stale one of an earlier message, overwritten by the first value.
    std::uint64_t given_ = 0;
  };

  // Trades the contents and storage of two maps, with none of the moves a
  // generic swap makes.
  friend void swap(Headers& a, Headers& b) noexcept {
    a.entries_.swap(b.entries_);
    std::swap(a.size_, b.size_);
    std::swap(a.order_, b.order_);
    std::swap(a.orderSize_, b.orderSize_);
    std::swap(a.orderUsed_, b.orderUsed_);
  }

  friend bool operator==(const Headers& a, const Headers& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Where `key` is or would go: the first entry whose key is not less.
  std::size_t position(std::string_view key) const;
  // The index of the entry for `key`, added at its place when missing; an
  // added entry's list is the stale one of the spare entry it was made
  // from, and `added` tells the caller to overwrite it.
  std::size_t slot(std::string_view key, bool& added);
  // The index of the entry for `key`, added empty at its place when missing.
  std::size_t slot(std::string_view key);
  // Keeps the first `n` entries; the rest become spare, their lists left as
  // they are until the entry is reused: nothing reads a spare entry's list.
  void truncate(std::size_t n) { size_ = n; }

  // entries_[0, size_) are the headers, sorted by key; the rest are spare
  // entries kept for the capacity of their strings and lists, holding the
  // stale values of the headers they were.
  std::vector<value_type> entries_;
  std::size_t size_ = 0;
  // The entry each field of the last fill went to, in arrival order, kept
  // when that fill moved no entry: a like message then refills the same
  // entries with one key compare a field, and they stand in order already.
  // Each is the first entry with its key, as the filler's search finds it
  // (spare entries may share a key). orderSize_ 0: nothing to go by; any
  // call that moves entries or changes a key drops it.
  static constexpr std::size_t kOrderMax = 32;
  std::array<std::uint8_t, kOrderMax> order_{};
  std::uint8_t orderSize_ = 0;
  std::uint8_t orderUsed_ = 0;  // entries that fill gave values
};

// Request parameters by name. The HTTP server leaves Request::Params empty;
// serve::QueryParams (vesh/serve/query.h) decodes the query of a request.
using Parameters = std::map<std::string, std::vector<std::string>>;

// An HTTP status code; any integer is a valid one.
using ResponseStatus = std::int64_t;
inline constexpr ResponseStatus Ok = 200;
inline constexpr ResponseStatus StatusCreated = 201;
inline constexpr ResponseStatus StatusNoContent = 204;
inline constexpr ResponseStatus StatusCodeBadRequest = 400;
inline constexpr ResponseStatus StatusUnauthorized = 401;
inline constexpr ResponseStatus PathNotFound = 404;
inline constexpr ResponseStatus StatusCodeInternalError = 500;
// The other common codes, each named "Status" and its reason phrase as the
// response writer spells it, every word starting in upper case, blanks,
// hyphens and apostrophes left out: 422 "Unprocessable Entity" is
// StatusUnprocessableEntity, 414 "Request URI Too Long" StatusRequestURITooLong,
// 418 "I'm a teapot" StatusImATeapot. The names above keep their own form.
inline constexpr ResponseStatus StatusAccepted = 202;
inline constexpr ResponseStatus StatusResetContent = 205;
inline constexpr ResponseStatus StatusPartialContent = 206;
inline constexpr ResponseStatus StatusMultipleChoices = 300;
inline constexpr ResponseStatus StatusMovedPermanently = 301;
inline constexpr ResponseStatus StatusFound = 302;
inline constexpr ResponseStatus StatusSeeOther = 303;
inline constexpr ResponseStatus StatusNotModified = 304;
inline constexpr ResponseStatus StatusTemporaryRedirect = 307;
inline constexpr ResponseStatus StatusPermanentRedirect = 308;
inline constexpr ResponseStatus StatusPaymentRequired = 402;
inline constexpr ResponseStatus StatusForbidden = 403;
inline constexpr ResponseStatus StatusMethodNotAllowed = 405;
inline constexpr ResponseStatus StatusNotAcceptable = 406;
inline constexpr ResponseStatus StatusRequestTimeout = 408;
inline constexpr ResponseStatus StatusConflict = 409;
inline constexpr ResponseStatus StatusGone = 410;
inline constexpr ResponseStatus StatusLengthRequired = 411;
inline constexpr ResponseStatus StatusPreconditionFailed = 412;
inline constexpr ResponseStatus StatusRequestEntityTooLarge = 413;
inline constexpr ResponseStatus StatusRequestURITooLong = 414;
inline constexpr ResponseStatus StatusUnsupportedMediaType = 415;
inline constexpr ResponseStatus StatusRequestedRangeNotSatisfiable = 416;
inline constexpr ResponseStatus StatusExpectationFailed = 417;
inline constexpr ResponseStatus StatusImATeapot = 418;
inline constexpr ResponseStatus StatusMisdirectedRequest = 421;
inline constexpr ResponseStatus StatusUnprocessableEntity = 422;
inline constexpr ResponseStatus StatusLocked = 423;
inline constexpr ResponseStatus StatusFailedDependency = 424;
inline constexpr ResponseStatus StatusUpgradeRequired = 426;
inline constexpr ResponseStatus StatusPreconditionRequired = 428;
inline constexpr ResponseStatus StatusTooManyRequests = 429;
inline constexpr ResponseStatus StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr ResponseStatus StatusUnavailableForLegalReasons = 451;
inline constexpr ResponseStatus StatusNotImplemented = 501;
inline constexpr ResponseStatus StatusBadGateway = 502;
inline constexpr ResponseStatus StatusServiceUnavailable = 503;
inline constexpr ResponseStatus StatusGatewayTimeout = 504;
inline constexpr ResponseStatus StatusHTTPVersionNotSupported = 505;
inline constexpr ResponseStatus StatusInsufficientStorage = 507;
inline constexpr ResponseStatus StatusLoopDetected = 508;
inline constexpr ResponseStatus StatusNetworkAuthenticationRequired = 511;
// A request its caller cancelled before its answer (the loop's answer to a
// handler stopped for that reason). The code has no standard reason phrase:
// its status line ends after the number.
inline constexpr ResponseStatus StatusClientClosedRequest = 499;

struct Request;
struct Response;

// A route handler: takes the request, returns the response or an error.
using HandleRoute = std::function<base::Result<std::shared_ptr<Response>>(Request&)>;

// What a route asks of the serving loop beyond its template and handler.
// Which requests of a route a serving loop with workers may run beside
// others (see serve::ServeOptions::Workers).
enum class Concurrency {
  // Each request starts after every earlier one has finished, and later ones
  // wait for it.
  kSerial,
  // GET, HEAD and OPTIONS as kParallel, every other method as kSerial.
  kSafeMethods,
  // Any request beside any other parallel one: the author asserts that they
  // commute.
  kParallel,
};

struct RouteOptions {
  // The largest request body the route takes; 0: the loop's own limit, or
  // for a route with StreamBody no limit at all.
  std::size_t MaxBodyBytes = 0;
  // When true, the handler gets its body as a live stream (Request::Body)
  // that reads the bytes as they arrive, decoded from the chunked coding,
  // instead of a block read whole before it runs: memory stays one buffer
  // whatever the size. Past MaxBodyBytes a read fails with an error of kind
  // kBodyTooLarge. The stream is the handler's until it returns; a read
  // after that fails. What the handler leaves unread the loop reads and
  // drops (see serve::Serve).
  bool StreamBody = false;
  // With StreamBody: the answer may be written before the body was read to
  // its end. Without it nothing of the answer leaves before the body's last
  // byte was read, so that a host that writes its whole request before
  // reading the answer cannot block with the plugin.
  bool FullDuplex = false;
  // With workers, which of its requests may run beside others. A route with
  // StreamBody always runs alone.
  Concurrency Mode = Concurrency::kSerial;
};

// A path template (syntax: see http/router.h) and its handler.
struct Route {
  std::string Path;
  HandleRoute Handle;
  RouteOptions Options{};
};

struct Request {
  std::string Path;  // the request target, query included
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;  // may be absent
  Parameters Params;
  // The registered route whose template matched; refers to the caller's
  // record, which must outlive the request. Absent when nothing matched.
  const protocol::Route* Route = nullptr;
  // The matched template's variables by name; absent when nothing matched.
  std::optional<std::map<std::string, std::string>> PathParams;
  std::string TransactionID;
  // The request line's method ("GET") and version ("HTTP/1.1") as sent; empty
  // for a request that was not read from the wire.
  std::string Method;
  std::string Version;
  // When the caller stops waiting for the answer (steady clock); absent:
  // no deadline.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Requested when the handler's work is no longer wanted: the deadline
  // passed, the plugin is stopping, or the answer cannot be delivered. A
  // request not served by a loop gets one that is never requested.
  std::stop_token Stop;
};

// Writes a streamed answer's body after its head went out; each Write of
// `out` reaches the client at once (see StreamedBody). Returns no error when
// the body is complete, else the reason it is not.
using ProduceBody = std::function<base::Error(base::OutputStream& out)>;

// A response body sent as it is produced, for answers too large to hold or
// whose parts are worth having early (progress, events, exports). The
// serving loop holds at most one chunk of it:
//
//   auto res = std::make_shared<protocol::Response>();
//   res->Headers.SetKeyValue("Content-Type", "application/x-ndjson");
//   res->Stream = protocol::StreamedBody{.Produce = [&req](base::OutputStream& out) {
//     for (int i = 0; i < 3; ++i) {
//       if (base::Error err = out.Write("{\"event\":" + std::to_string(i) + "}\n")) return err;
//       if (base::Error err = serve::SleepFor(req, std::chrono::milliseconds(100))) return err;
//     }
//     return base::Error();
//   }};
//
// Push: Produce, when set, is called once after the head went out (never
// for HEAD) and writes the body; the request the handler was given stays
// alive until it returns, so it may refer to the request (its Stop token,
// serve::SleepFor). Pull: without Produce, Response::Body is read as the
// body, one chunk at a time, as its reads deliver (a pipe, a file).
//
// With Length the answer is framed by "Content-Length: <Length>" and a body
// of any other length is a failure; without it by "Transfer-Encoding:
// chunked" and "Trailer: Ostrevan-Plugin-Error-Code". No type is guessed:
// without its own "Content-Type" the answer says "application/octet-stream".
// A failure after the head (the producer's error, a read error, a stop of
// the request) ends a chunked body with the trailer
// "Ostrevan-Plugin-Error-Code: <message>" when the request said "TE:
// trailers", and serving goes on; otherwise the answer is cut short and the
// loop ends, so that no client takes a truncated answer for a whole one.
// HEAD gets the head alone, the producer never called and Body never read.
// An HTTP/1.0 GET gets the body buffered (up to the loop's MaxBodyBytes,
// past it a 500) and framed by its length, as any other answer.
struct StreamedBody {
  std::optional<std::uint64_t> Length;
  ProduceBody Produce;
};

struct Response {
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;  // may be absent
  ResponseStatus Status = 0;
  std::string TransactionID;  // sent as "X-Request-Id"
  // Set: the body is streamed (see StreamedBody); absent: Body is sent whole.
  std::optional<StreamedBody> Stream;

  // Turns the response into the uniform error form: Status = code; with a
  // root cause, "Ostrevan-Plugin-Error-Code" = its message, "Content-Type" =
  // "text/plain" and a body of its "%+v" text, followed, when there was a
  // body, by "\nContent (Base64 Encoded):\n" and that body in base64. Without
  // a root cause only the error-code header is set, to its own name. A read
  // error on the old body ends the copy silently. A streamed body (Stream) is
  // dropped unread.
  void SetError(ResponseStatus code, const base::Error& rootCause);
};

// A new request with empty headers and parameters and nothing else set.
std::shared_ptr<Request> NewRequest();
// NewRequest, made in `spare` when the caller holds its only reference: every
// member is reset as in a new request, and the storage of its headers and
// strings kept for the next request's. A request anyone else still holds is
// never refilled: a new one is made instead.
std::shared_ptr<Request> NewRequest(std::shared_ptr<Request> spare);

}  // namespace protocol
