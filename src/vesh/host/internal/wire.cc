/*
 * Turns the head of a plugin's HTTP/1.x response into status, reason and fields, then answers two
 * questions about it: how its body is framed and whether the stream ends after it. parseHead fills
 * the fields and the minor version that framingOf and endsStream take as input. Failures come back
 * as errors quoting the offending bytes.
 */
#include "vesh/host/internal/wire.h"

#include <cstddef>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"

namespace host::internal {
namespace {

constexpr std::size_t kQuotedBytes = 64;
constexpr std::string_view kVersionPrefix = "HTTP/1.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 200 OK": the version digit, three status digits, then nothing or
// a space and the reason phrase (which may be empty: "HTTP/1.1 299 ").
[[gnu::hot]] base::Error parseStatusLine(std::string_view line, Interim& head, int& minorVersion) {
  const auto malformed = [&] {
    return base::Error("malformed status line " + quoteForError(line));
  };
  // The length test must come first, as it makes the fixed indexes up to 11 valid. "HTTP/1.1 200",
  // exactly 12 bytes, is the shortest line accepted.
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
    return malformed();
  }
  // Three digits starting with zero, such as "099", get an error of their own; codes from 100 to
  // 999 pass.
  if (line[9] == '0') return base::Error("invalid status code " + quoteForError(line.substr(9, 3)));
  if (line.size() > 12 && line[12] != ' ') return malformed();
  const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
  if (!http1::IsFieldValue(reason)) return malformed();
  // Outputs are written only after every check has passed, so a refused line leaves head and
  // minorVersion untouched.
  minorVersion = line[7] - '0';
  head.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  head.Reason = std::string(reason);
  return {};
}

}  // namespace

// The limit counts raw bytes before quoting, and the dots outside the quotes mark a cut.
std::string quoteForError(std::string_view bytes) {
  if (bytes.size() <= kQuotedBytes) return base::Sprintf("%q", {bytes});
  return base::Sprintf("%q...", {bytes.substr(0, kQuotedBytes)});
}

[[gnu::hot]] base::Error parseField(std::string_view line, Fields& fields) {
  const http1::FieldLine field = http1::ParseFieldLine(line);
  switch (field.fault) {
    case http1::FieldFault::kNone: break;
    case http1::FieldFault::kFolded:
      return base::Error("folded header line " + quoteForError(line));
    case http1::FieldFault::kNoColon:
    case http1::FieldFault::kBadName:
      return base::Error("malformed header line " + quoteForError(line));
    case http1::FieldFault::kBadValue:
      return base::Error("invalid header value " + quoteForError(line));
  }
  // Name and value are copied, so they outlive the line. Repeated names stay separate entries in
  // order of arrival, which framingOf and endsStream rely on to see each one.
  fields.push_back({std::string(field.name), std::string(field.value)});
  return {};
}

[[gnu::hot]] base::Error parseHead(std::string_view block, Interim& head, int& minorVersion) {
  // Every LF of the block follows a CR: a line ends where the next LF is,
  // found with one byte search rather than a search for the pair.
  const auto lineEnd = [block](std::size_t from) {
    const std::size_t lf = block.find('\n', from);
    // Steps back from the LF to its CR, so the line excludes both.
    return lf == std::string_view::npos ? lf : lf - 1;
  };
  std::size_t end = lineEnd(0);
  if (base::Error err = parseStatusLine(block.substr(0, end), head, minorVersion)) return err;
  head.Headers.clear();
  head.Headers.reserve(8);
  // In "HTTP/1.1 200 OK\r\nA: b\r\n" (23 bytes) end is 15, then 21; 21 + 2 reaches the size and
  // the loop stops. A last line without CRLF sets end to npos, which stops it too.
  while (end != std::string_view::npos && end + 2 < block.size()) {
    const std::size_t start = end + 2;
    end = lineEnd(start);
    if (base::Error err = parseField(block.substr(start, end - start), head.Headers)) return err;
  }
  return {};
}

// All matching fields are collected before Decide runs, because conflicts between repeated
// lengths, or between a length and a coding, show only across the whole set.
[[gnu::hot]] base::Result<http1::Framing> framingOf(const Fields& fields, int minorVersion) {
  http1::FramingFields framing;
  for (const Field& f : fields) {
    if (base::EqualsIgnoreCase(f.Name, "Transfer-Encoding")) framing.AddTransferEncoding(f.Value);
    if (base::EqualsIgnoreCase(f.Name, "Content-Length")) framing.AddContentLength(f.Value);
  }
  const http1::Framing out = framing.Decide(http1::MessageKind::kResponse, minorVersion);
  switch (out.fault) {
    case http1::FramingFault::kNone: return {out, {}};
    case http1::FramingFault::kLengthAndCoding:
      return {{}, base::Error("response has both Transfer-Encoding and Content-Length")};
    case http1::FramingFault::kCodingInHttp10:
      return {{}, base::Error("Transfer-Encoding in an HTTP/1.0 response")};
    case http1::FramingFault::kUnsupportedCoding:
      return {{}, base::Error("unsupported Transfer-Encoding " + quoteForError(out.value))};
    case http1::FramingFault::kDifferingLengths:
      return {{},
              base::Error("differing Content-Length values " + quoteForError(out.value) + " and " +
                          quoteForError(out.otherValue))};
    case http1::FramingFault::kBadLength:
      return {{}, base::Error("invalid Content-Length " + quoteForError(out.value))};
  }
  return {out, {}};
}

// Options from several Connection fields add up in one set. The minor version matters because
// HTTP/1.0 closes by default while HTTP/1.1 stays open.
[[gnu::hot]] bool endsStream(const Fields& fields, int minorVersion) {
  http1::ConnectionOptions options;
  for (const Field& f : fields) {
    if (base::EqualsIgnoreCase(f.Name, "Connection")) {
      http1::AddConnectionOptions(f.Value, http1::ListSeparators::kCommas, options);
    }
  }
  return http1::EndsConnection(options, minorVersion);
}

}  // namespace host::internal
