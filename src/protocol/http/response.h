#pragma once

#include "base/error.h"
#include "base/stream.h"
#include "protocol/protocol.h"

namespace http {

// Writes `res` to `out` as one HTTP/1.1 response message: "X-Request-Id"
// from the transaction identifier, a sniffed "Content-Type" for an unfixed
// 200 with a body, framing by "Content-Length" or by the end of the stream.
// Returns the body's read error (nothing written), the write error, or
// "http: ContentLength=<n> with Body length <m>" after writing.
base::Error responseSerializeRaw(protocol::Response& res, base::OutputStream& out);

}  // namespace http
