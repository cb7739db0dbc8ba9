#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// The request body for handlers, whole, within a limit of the route's own.
// The serving loop has already refused a body over ServeOptions::MaxBodyBytes
// (413) and hands the rest over in memory; a route that takes less says so
// here:
//
//   auto [text, err] = serve::BodyText(req, 16 * 1024);
//   if (err) return serve::ErrorResponse(err);  // 413 or 400, by its kind
//
// Both read the body to its end: a second call returns "". An absent body
// reads as "".

// No limit beyond the loop's.
inline constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

// The body's bytes. Fails with `serve: body over 1024 bytes` (kind
// kBodyTooLarge, answered 413) when it holds more than `maxBytes`, or with
// the body's read error unchanged.
base::Result<std::string> BodyBytes(protocol::Request& req, std::size_t maxBytes = kNoBodyLimit);

// BodyBytes, as UTF-8 text: fails also with `serve: body is not UTF-8 (byte
// 17)` (kind kMalformed, answered 400), counting bytes from 0.
base::Result<std::string> BodyText(protocol::Request& req, std::size_t maxBytes = kNoBodyLimit);

}  // namespace serve
