#pragma once

// Text rules of HTTP/1.1 messages shared by the request writer and the
// response reader of the host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/host/request.h"
#include "vesh/host/response.h"

namespace host::internal {

// Whether `c` may appear in a token (method, field name): RFC 7230 tchar.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// Whether a field value may hold `c`: visible bytes, blanks and bytes above
// 0x7F; never CR, LF, NUL or another control byte.
bool isValueChar(unsigned char c);

// `s` without the spaces and tabs around it.
std::string_view trimBlanks(std::string_view s);

// Calls `fn` with each item of a comma-separated field value ("a, b"), the
// blanks around it removed; empty items included.
template <typename Fn>
void forEachItem(std::string_view value, Fn fn) {
  for (;;) {
    const std::size_t comma = value.find(',');
    fn(trimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// `bytes` cut to a length fit for an error message and quoted ("%q").
std::string quoteForError(std::string_view bytes);

// Appends the field of one header line (without its line end) to
// `fields`. Fails on folding, a missing colon, a name that is not a token
// or has blanks before the colon, or a control byte in the value.
base::Error parseField(std::string_view line, Fields& fields);

// The request as EncodeRequestHead writes it, followed by its body in
// memory for kHeadAndBody: the bytes a request goes out as.
enum class RequestPart { kHead, kHeadAndBody };
base::Result<std::string> encodeRequest(const Request& request, std::string_view id,
                                        RequestPart part);

// The framing fields of a head (every head, interim ones included): at
// most one Content-Length, holding one decimal number, and "chunked" as the
// only Transfer-Encoding, never both. Fails naming the field otherwise.
struct Framing {
  std::optional<std::uint64_t> length;
  bool chunked = false;
};
base::Result<Framing> framingOf(const Fields& fields);

// Whether the extensions after a chunk size (";a;b=c") are well formed.
bool validChunkExtensions(std::string_view extensions);

// Whether an answer with these fields ends its stream.
bool endsStream(const Fields& fields, int minorVersion);

// Fills the status, reason, version and fields of `response` from a header
// block: the status line and the field lines, each ending in CR LF, without
// the empty line that ends the block. Fails with a text that quotes the
// offending line.
base::Error parseHead(std::string_view block, Interim& head, int& minorVersion);

}  // namespace host::internal
