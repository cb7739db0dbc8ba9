#pragma once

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
// RFC 7230 token characters) are not written, nor are "Content-Length",
// "Transfer-Encoding" and "Trailer" under any spelling of their names: the
// framing is computed here. Control characters in values become spaces.
//
// Returns, and then writes nothing: the body's read error unchanged, or
// "http: invalid response status code <n>" for a status below 0 or above 999
// (0 is sent as 200). Returns the write error unchanged (part of the message
// may be written), or "http: ContentLength=<n> with Body length <m>" after
// writing the head and at most n body bytes. `res.Body` is consumed.
base::Error responseSerializeRaw(protocol::Response& res, base::OutputStream& out);

}  // namespace http
