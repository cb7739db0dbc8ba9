/*
 * Encodes a Request into the HTTP/1.1 bytes sent to a plugin. The work is in
 * internal::encodeRequest, which first validates the method, target, body options and header
 * fields, then writes the head and, when asked, the in-memory body behind it in one string.
 * EncodeRequestHead is the variant for the head alone, with the request's own Timeout as budget.
 * RequestId tells which id a request goes by without encoding it.
 */
#include "vesh/host/request.h"

#include "vesh/base/ascii.h"
#include "vesh/host/internal/wire.h"
#include "vesh/http1/http1.h"

namespace host {
namespace {

[[gnu::hot]] base::Error checkTarget(std::string_view target) {
  if (target.empty()) return base::Error("empty request target");
  for (char c : target) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte; as
    // unsigned, bytes from 0x80 up are let through.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      return base::Error("invalid request target " + internal::quoteForError(target));
    }
  }
  return {};
}

base::Error checkField(const Field& f) {
  if (!http1::IsToken(f.Name)) {
    return base::Error("invalid header name " + internal::quoteForError(f.Name));
  }
  if (!http1::IsFieldValue(f.Value)) {
    return base::Error("invalid value for header " + f.Name + ": " +
                       internal::quoteForError(f.Value));
  }
  // encodeRequest derives these two from the body; a given one could contradict the bytes that
  // follow the head.
  if (base::EqualsIgnoreCase(f.Name, "Content-Length") ||
      base::EqualsIgnoreCase(f.Name, "Transfer-Encoding")) {
    return base::Error(f.Name + " is set by the host from the body");
  }
  if (base::EqualsIgnoreCase(f.Name, "Vesh-Timeout")) {
    return base::Error(f.Name + " is set by the host from the request's timeout");
  }
  return {};
}

// For these methods an empty body is still announced, as "Content-Length: 0". The comparison is
// exact because HTTP methods are case-sensitive.
[[gnu::hot]] bool usuallyHasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Blanks around the value are dropped here. Nothing is validated: the request's own fields have
// been through checkField before they get here.
[[gnu::hot]] void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(http1::TrimBlanks(value)).append("\r\n");
}

}  // namespace

// The result is a view into `request` or of `id` and must not outlive its source. The first
// matching field wins, even when its value is empty.
[[gnu::hot]] std::string_view RequestId(const Request& request, std::string_view id) {
  for (const Field& f : request.Headers) {
    if (base::EqualsIgnoreCase(f.Name, "X-Request-Id")) return f.Value;
  }
  return id;
}

base::Result<std::string> EncodeRequestHead(const Request& request, std::string_view id) {
  auto [encoded, err] =
      internal::encodeRequest(request, id, internal::RequestPart::kHead, request.Timeout);
  return {std::move(encoded.wire), err};
}

[[gnu::hot]] base::Result<internal::EncodedRequest> internal::encodeRequest(
    const Request& request, std::string_view id, RequestPart part, std::chrono::milliseconds budget,
    std::string buffer) {
  const bool withBody = part == RequestPart::kHeadAndBody;
  if (!http1::IsToken(request.Method)) {
    return {{}, base::Error("invalid method " + internal::quoteForError(request.Method))};
  }
  if (base::Error err = checkTarget(request.Target)) return {{}, err};
  if (request.BodyStream && !request.Body.empty()) {
    return {{}, base::Error("a request has a body or a body stream, not both")};
  }
  if (request.BodyLength && !request.BodyStream) {
    return {{}, base::Error("a request has a BodyLength without a BodyStream")};
  }
  if (request.StreamAnswer && request.OnAnswerBytes) {
    return {{}, base::Error("a request has StreamAnswer or OnAnswerBytes, not both")};
  }
  // A field given by the caller suppresses the host's default of that name. The loop has no early
  // exit on a match, since each field must also pass checkField before anything is written.
  bool hasHost = false;
  bool hasId = false;
  bool hasTe = false;
  for (const Field& f : request.Headers) {
    if (base::Error err = checkField(f)) return {{}, err};
    hasHost = hasHost || base::EqualsIgnoreCase(f.Name, "Host");
    hasId = hasId || base::EqualsIgnoreCase(f.Name, "X-Request-Id");
    hasTe = hasTe || base::EqualsIgnoreCase(f.Name, "TE");
  }
  // Room for a longer Vesh-Timeout value too: making it the budget left
  // when the head goes out moves no bytes to a new block.
  std::size_t size = 160 + request.Target.size() + (withBody ? request.Body.size() : 0);
  // The 4 counts the colon, the space and CR LF: name "X-A" with value "1" needs 3 + 1 + 4 = 8
  // bytes.
  for (const Field& f : request.Headers) size += f.Name.size() + f.Value.size() + 4;
  EncodedRequest out;
  std::string& head = out.wire;
  // Takes over the caller's string for its capacity and discards its text; one that is already
  // large enough spares the allocation in reserve.
  head = std::move(buffer);
  head.clear();
  head.reserve(size);
  head.append(request.Method).append(" ").append(request.Target).append(" HTTP/1.1\r\n");
  // HTTP/1.1 asks every request for a Host; a plugin has no name of its own.
  if (!hasHost) head.append("Host: plugin\r\n");
  if (!hasId) appendField(head, "X-Request-Id", id);
  if (budget.count() > 0) {
    head.append("Vesh-Timeout: ");
    // Marks the digits alone, so that the value can be rewritten later: a budget of 250 ms gives a
    // budgetLen of 3. The offset stays right because the code below only appends.
    out.budgetAt = head.size();
    head.append(std::to_string(budget.count()));
    out.budgetLen = head.size() - out.budgetAt;
    head.append("\r\n");
  }
  // A plugin that fails in the middle of a streamed answer says so in a
  // trailer, and cuts the answer short for a client that takes none.
  if (!hasTe) head.append("TE: trailers\r\n");
  for (const Field& f : request.Headers) appendField(head, f.Name, f.Value);
  // At most one framing field is written. The optional is tested and not its value, so a
  // BodyLength of 0 still sends "Content-Length: 0". A GET without a body gets neither field.
  if (request.BodyStream && request.BodyLength) {
    appendField(head, "Content-Length", std::to_string(*request.BodyLength));
  } else if (request.BodyStream) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (!request.Body.empty() || usuallyHasBody(request.Method)) {
    appendField(head, "Content-Length", std::to_string(request.Body.size()));
  }
  head.append("\r\n");
  // With a BodyStream this adds nothing, as Body was checked to be empty; the stream is not read
  // here.
  if (withBody) head.append(request.Body);
  return {std::move(out), {}};
}

}  // namespace host
