#pragma once

#include <string>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace http::internal {

// The header a streamed answer's failure is reported in, as a trailer.
inline constexpr char kErrorTrailerKey[] = "Ostrevan-Plugin-Error-Code";

// Appends the head of `res`, whose Stream is set, to `head`, through the
// empty line: the status line; "Content-Length: <Stream->Length>", or
// "Transfer-Encoding: chunked" and "Trailer: Ostrevan-Plugin-Error-Code";
// the response's headers cleaned as WriteResponse cleans them (keys in any
// letter case when `anyCaseKeys`), "Content-Type: application/octet-stream"
// when it has none, and "X-Request-Id". A status that allows no body (1xx,
// 204, 304) gets neither framing nor type. Returns whether a body follows,
// or "http: invalid response status code <n>" with nothing appended.
base::Result<bool> AppendStreamedHead(std::string& head, const protocol::Response& res,
                                      bool anyCaseKeys);

}  // namespace http::internal
