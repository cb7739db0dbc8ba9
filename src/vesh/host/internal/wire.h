#pragma once

// The host's side of the HTTP/1.1 syntax in vesh/http1/http1.h: the status
// line, the request as it goes out, and the host's error texts.

#include <chrono>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/host/request.h"
#include "vesh/host/response.h"
#include "vesh/http1/http1.h"

namespace host::internal {

// `bytes` cut to a length fit for an error message and quoted ("%q").
std::string quoteForError(std::string_view bytes);

// Appends the field of one header line (without its line end) to
// `fields`. Fails on folding, a missing colon, a name that is not a token
// or has blanks before the colon, or a control byte in the value.
base::Error parseField(std::string_view line, Fields& fields);

// The request as EncodeRequestHead writes it, followed by its body in
// memory for kHeadAndBody: the bytes a request goes out as. A `budget`
// above 0 is sent as "Vesh-Timeout" (request.Timeout is not looked at).
enum class RequestPart { kHead, kHeadAndBody };
struct EncodedRequest {
  std::string wire;
  // Where the digits of the Vesh-Timeout value stand in `wire`, and how
  // many there are; npos without one.
  std::size_t budgetAt = std::string::npos;
  std::size_t budgetLen = 0;
};
// The bytes go into `buffer`, whose memory is reused.
base::Result<EncodedRequest> encodeRequest(const Request& request, std::string_view id,
                                           RequestPart part, std::chrono::milliseconds budget,
                                           std::string buffer = {});

// How the body after a head (every head, interim ones included) is framed,
// by http1::FramingFields::Decide; fails naming the field otherwise. A
// writer that breaks the rules is not to be trusted about the next answer
// either, so they are checked where no body follows too.
base::Result<http1::Framing> framingOf(const Fields& fields, int minorVersion);

// Whether an answer with these fields ends its stream.
bool endsStream(const Fields& fields, int minorVersion);

// Fills the status, reason, version and fields of `response` from a header
// block: the status line and the field lines, each ending in CR LF, without
// the empty line that ends the block. Fails with a text that quotes the
// offending line.
base::Error parseHead(std::string_view block, Interim& head, int& minorVersion);

}  // namespace host::internal
