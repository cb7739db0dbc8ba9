#pragma once

#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace http {

// Writes `res` to `out` as one HTTP/1.1 response message: "X-Request-Id"
// from the transaction identifier, a sniffed "Content-Type" for an unfixed
// 200 with a body, framing by "Content-Length" or by the end of the stream.
// The body is read to its end before anything is written, and the message
// goes out in one write. Sniffing looks at the first 512 bytes of the whole
// body, however its stream splits its reads.
//
// Headers whose key is no valid field name (empty, or holding anything but
// token characters, vesh/http1/http1.h) are not written, nor are "Content-Length" and
// "Transfer-Encoding" under any spelling of their names (the framing is
// computed here) or "Trailer" spelt exactly so; a "trailer" in another
// spelling is an ordinary header. Control characters in values become
// spaces.
//
// Returns, and then writes nothing: the body's read error unchanged, or
// "http: invalid response status code <n>" for a status below 0 or above 999
// (0 is sent as 200). Returns the write error unchanged (part of the message
// may be written), or "http: ContentLength=<n> with Body length <m>" after
// writing the head and at most n body bytes. `res.Body` is consumed.
base::Error responseSerializeRaw(protocol::Response& res, base::OutputStream& out);

// Whether a comma- or blank-separated header value holds `token` in any
// letter case: HasToken("keep-alive, Close", "close") is true, "closed" does
// not hold "close".
bool HasToken(std::string_view list, std::string_view token);

// What WriteResponse does beyond responseSerializeRaw.
struct WriteOptions {
  // False: the head alone, framed as the whole message would be (the answer
  // to HEAD); the body is still read and its length still checked.
  bool body = true;
  // True: header keys of `res` count in any letter case wherever the writer
  // decides something: an own "content-type" blocks sniffing, an own
  // "connection: close" or "content-length" counts, an own "x-request-id" is
  // replaced. Keys are still written as spelt.
  bool anyCaseKeys = false;
  // True: the body's own length frames the message ("Content-Length: 0" for
  // none, where the status allows it), whatever own "Content-Length" or
  // "Transfer-Encoding" entries say; such entries do not block sniffing
  // either, as they are never written.
  bool lengthFromBody = false;
};

// responseSerializeRaw with `options`; WriteResponse(res, out, {}) is
// responseSerializeRaw(res, out).
base::Error WriteResponse(protocol::Response& res, base::OutputStream& out,
                          const WriteOptions& options);

}  // namespace http
