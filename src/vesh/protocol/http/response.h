#pragma once

#include <cstdint>
#include <functional>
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

// What WriteStreamedResponse does beyond the head.
struct StreamOptions {
  // False: the head alone (the answer to HEAD); the producer is not called
  // and the body not read.
  bool body = true;
  // True: the peer reads trailers (its request said "TE: trailers"), so a
  // chunked body that fails ends with the error trailer instead of being
  // cut short.
  bool trailers = false;
  // Asked before each part goes out; an error from it ends the body as a
  // failure of the body would (a stop of the request). May be empty.
  std::function<base::Error()> stopped;
};

// How a streamed answer went.
struct StreamOutcome {
  // The output failed (part of the answer may be out), or, with nothing
  // written, the status has no wire form ("http: invalid response status
  // code <n>").
  base::Error writeErr;
  // Why the body is incomplete: the producer's error, the body's read error,
  // the error of `stopped`, or "http: ContentLength=<n> with Body length
  // <m>" for a body longer (counted up to the part that passed the length)
  // or shorter than its declared length. Absent: the body is complete.
  base::Error bodyErr;
  // bodyErr went out as the error trailer: the message is complete and the
  // stream can carry the next one. False after a failure otherwise: the
  // message is cut short and the stream must end.
  bool reported = false;
  // Body bytes written.
  std::uint64_t bytes = 0;
};

// Writes `res`, whose Stream is set, as it is produced (see
// protocol::StreamedBody): the head first, framed by "Content-Length" when
// Stream->Length is set, else by "Transfer-Encoding: chunked" with "Trailer:
// Ostrevan-Plugin-Error-Code"; "Content-Type: application/octet-stream"
// unless the response has its own (keys in any letter case). Then the body:
// each Write of the producer, or each Read of res.Body, as one part (a
// chunk), handed to `out` and flushed (OutputStream::Flush) at once; empty
// writes send nothing. A chunked body ends with "0\r\n\r\n", or after a failure
// with trailers with
//   0\r\nOstrevan-Plugin-Error-Code: <message>\r\n\r\n
// and without them, as a body of declared length always does, not at all.
// The head follows the rules of WriteResponse for the other headers. Never
// reads the whole body into memory.
StreamOutcome WriteStreamedResponse(protocol::Response& res, base::OutputStream& out,
                                    const StreamOptions& options);

}  // namespace http
