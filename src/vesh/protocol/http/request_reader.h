#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/protocol.h"

namespace http {

// Optional size limits; 0 means none.
struct RequestLimits {
  std::size_t maxHeaderBytes = 0;  // request line plus header block, line ends included
  std::size_t maxBodyBytes = 0;
};

// One HTTP/1.x request message as read from the wire.
struct ParsedRequest {
  std::string method;
  // The request target as sent: "/items/42?full=1", "http://h/x", "*" or,
  // for CONNECT, "host:port".
  std::string target;
  // The part of the target to match routes against, still percent-encoded
  // and without the query: "/items/42". Absolute-form targets give their path
  // ("/" when empty); "*" gives "*"; the authority form gives "".
  std::string routePath;
  int minorVersion = 1;  // HTTP/1.<minorVersion>
  // Canonical names ("Content-Type"), values in arrival order, "Host" left
  // out, "Cache-Control: no-cache" added for a lone "Pragma: no-cache".
  protocol::Headers headers;
  // The body, delimited by Content-Length or chunked coding; present and
  // empty without either. It reads from the same reader as the request.
  std::shared_ptr<base::InputStream> body;
  // How the body is framed: chunked, or by its declared length (0 without
  // Content-Length).
  bool chunked = false;
  std::uint64_t bodyLength = 0;
  // Set by ReadRequestHead only: what is wrong with a request whose head was
  // read to its end and whose body's end is known, so that it can be
  // answered, its body skipped and the next request read.
  base::Error fault;
};

// Reads one request message (request line and header block; not the body)
// from `in`. Empty lines before the request line are skipped. Lines must end
// in CR LF; obsolete line folding is refused.
//
// Fails with EndOfInput() when the input ends before a request starts,
// UnexpectedEnd() when it ends inside the request line or header block, the
// stream's error unchanged, an error of kind kHeaderTooLarge ("http: request
// header block too large") or kBodyTooLarge ("http: request body too large")
// when a limit is passed, or a parse error naming the offending text, e.g.
// `malformed HTTP request "GET"`, `invalid method "G(T"`,
// `malformed HTTP version "HTTP/2"`. The bytes read before a failure are
// consumed.
//
// Framing is refused wherever readers are known to disagree on where the
// message ends (a peer in front of the plugin may still frame some messages
// its own way; what is refused here cannot be read one way for sure). The
// rules are the host's too (vesh/http1/http1.h): Transfer-Encoding must be
// exactly "chunked" and is refused in HTTP/1.0; a request with both
// Transfer-Encoding and Content-Length fails with
// "http: request has both Content-Length and Transfer-Encoding";
// Content-Length must be one decimal number (repeats must be identical and
// are merged into one value). A chunked body fails when a chunk-size line
// breaks RFC 9112 section 7.1.1 or a trailer field belongs in a header
// section only ("http: Connection in a trailer (a header-only field)").
base::Result<ParsedRequest> ReadRequest(const std::shared_ptr<BufferedReader>& in,
                                        const RequestLimits& limits = {});

// ReadRequest for a server that answers a faulty request and reads on. The
// whole head is read before a fault of the request itself is reported, and
// such a fault comes in `fault` of a request that is otherwise complete (its
// body set up, so that it can be skipped): an invalid request target (`invalid
// request target "/%zz"`, the target kept as sent in `target`, `routePath`
// empty) or a declared length over the body limit (kBodyTooLarge, "http:
// request body too large"). A fault that leaves the end of the request
// unknown fails the read as in ReadRequest: a malformed request line or
// header line, a head over its limit, the end of the input inside the head,
// and every framing fault but a declared length over the limit; `value` then
// holds what was read of the head (the method, target and headers up to the
// fault), for an answer that names the request.
base::Result<ParsedRequest> ReadRequestHead(const std::shared_ptr<BufferedReader>& in,
                                            const RequestLimits& limits = {});

// ReadRequestHead (`headOnly`) or ReadRequest into `out`, for a server that
// reads one request after another: the storage of `out`'s strings and
// headers is reused, and so is its body reader when `out` holds the only
// reference to it; every field is set anew. Returns the error the other two
// return; `out` then holds what was read of the head.
base::Error ReadRequestInto(const std::shared_ptr<BufferedReader>& in, const RequestLimits& limits,
                            bool headOnly, ParsedRequest& out);

// The part of a request target that routes are matched against, as in
// ParsedRequest::routePath: "/items/42?full=1" gives "/items/42" (still
// percent-encoded), "http://h/x?y" gives "/x" ("/" for an empty path), "*"
// gives "*", and anything else (the authority form of CONNECT) "".
std::string RoutePath(std::string_view target);

// Reads what is left of `body` (a body from ReadRequest) and drops it, so the
// next message starts where it should. Returns the body's read error, or no
// error when the body had already failed before (Failure: its reader saw that
// error).
base::Error DiscardBody(base::InputStream& body);

// Reads what is left of `body` to its end through its AppendRest, as
// base::ReadAll does (the bytes read before an error are kept). A body from
// ReadRequest lands in the result with each byte copied once, in a block
// reserved for its declared length (up to 16 MiB) or grown with its chunks.
base::Result<std::string> ReadBody(base::InputStream& body);

}  // namespace http
