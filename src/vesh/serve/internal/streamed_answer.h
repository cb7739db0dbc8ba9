#pragma once

#include <cstddef>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve::internal {

// Whether the client of `req` takes an answer in parts: not an HTTP/1.0
// one, which knows no chunks (and whose Content-Length must come first).
bool TakesStream(const protocol::Request& req);

// Whether `req` said it reads trailers ("TE: trailers", in any letter case).
bool AcceptsTrailers(const protocol::Request& req);

// Makes the producer and the body stream of `res` (Stream set) answer a
// throw with an error, logged as the handler's throws are (logThrown), so
// that a throw mid-stream is a stream failure like any other. `req` must
// outlive `res`'s use.
void GuardStream(protocol::Response& res, const protocol::Request& req);

// Reads the streamed body of `res` into memory, for a client that cannot
// take it in parts: Body becomes the bytes, Stream goes, and a response
// without "Content-Type" gets "application/octet-stream" (no type is guessed
// for a streamed answer, however it is sent). Fails, leaving `res` to be
// answered otherwise, with the producer's or the body's error, the length
// error when Stream->Length does not hold ("serve: streamed answer of N
// bytes, M declared"), or past `limit` bytes (0: none) with "serve: streamed
// answer too large to buffer (over N bytes)".
base::Error BufferStream(protocol::Response& res, std::size_t limit);

}  // namespace serve::internal
