// Content-Length, Transfer-Encoding and the fields a trailer may not hold.
#include <charconv>
#include <cstdint>

#include "vesh/base/ascii.h"
#include "vesh/http1/http1.h"

namespace http1 {
namespace {

constexpr std::uint64_t kMaxLength = INT64_MAX;

bool isChunked(std::string_view coding) { return base::EqualsIgnoreCase(coding, "chunked"); }

}  // namespace

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars on an unsigned type takes no sign and no blank, but would
  // stop at any byte that is no digit.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n > kMaxLength) {
    return std::nullopt;
  }
  return n;
}

void FramingFields::AddTransferEncoding(std::string_view value) {
  if (codings_++ == 0 || (isChunked(coding_) && !isChunked(value))) coding_ = value;
}

void FramingFields::AddContentLength(std::string_view value) {
  if (lengths_++ == 0) {
    length_ = value;
  } else if (value != length_ && !lengthsDiffer_) {
    lengthsDiffer_ = true;
    differingLength_ = value;
  }
}

Framing FramingFields::Decide(MessageKind kind, int minorVersion) const {
  Framing out;
  const auto fault = [&](FramingFault f, std::string_view value, std::string_view other = {}) {
    out.fault = f;
    out.value = value;
    out.otherValue = other;
    return out;
  };
  if (codings_ > 0 && lengths_ > 0) return fault(FramingFault::kLengthAndCoding, {});
  if (codings_ > 0) {
    if (minorVersion == 0) return fault(FramingFault::kCodingInHttp10, coding_);
    // A repeat is refused even as "chunked" twice: chunked applied twice is
    // no coding we decode, and readers that merge the fields see a list.
    if (codings_ > 1 || !isChunked(coding_)) {
      return fault(FramingFault::kUnsupportedCoding, coding_);
    }
    out.body = BodyFraming::kChunked;
    return out;
  }
  if (lengths_ > 0) {
    // Differing values first: they are refused whichever of them is well formed.
    if (lengthsDiffer_) {
      return fault(FramingFault::kDifferingLengths, length_, differingLength_);
    }
    const std::optional<std::uint64_t> n = ParseContentLength(length_);
    if (!n) return fault(FramingFault::kBadLength, length_);
    out.length = *n;
    return out;
  }
  if (kind == MessageKind::kResponse) out.body = BodyFraming::kToEnd;
  return out;
}

bool IsHeaderOnlyField(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      // framing
      "Content-Length", "Transfer-Encoding", "Trailer",
      // the connection
      "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade",
      // routing, request controls and conditions
      "Host", "Expect", "Max-Forwards", "Range", "If-Match", "If-None-Match", "If-Modified-Since",
      "If-Unmodified-Since", "If-Range",
      // authentication
      "Authorization", "Proxy-Authorization", "WWW-Authenticate", "Proxy-Authenticate",
      // response controls
      "Cache-Control", "Expires", "Age", "Location", "Retry-After",
      // processing the content
      "Content-Type", "Content-Encoding", "Content-Range"};
  for (const std::string_view n : kNames) {
    if (base::EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

}  // namespace http1
