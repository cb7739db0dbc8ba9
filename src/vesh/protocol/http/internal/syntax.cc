/*
 * Turns the outcome of HTTP/1 line parsing into error values for the head and body readers. A line
 * loses its CR LF in stripLineEnd before parseField splits it; `content` and `value` are assigned
 * only on success.
 */
#include "vesh/protocol/http/internal/syntax.h"

#include "vesh/base/format.h"
#include "vesh/http1/http1.h"

namespace http::internal {
base::Error stripLineEnd(std::string_view line, std::string_view& content) {
  // The size test comes first because `size() - 2` would wrap around for a lone "\n".
  if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n') {
    return base::Errorf("malformed line ending in %q", {line});
  }
  content = line.substr(0, line.size() - 2);
  return {};
}

base::Error parseField(std::string_view content, std::string& name, std::string_view& value) {
  const http1::FieldLine field = http1::ParseFieldLine(content, &name);
  switch (field.fault) {
    case http1::FieldFault::kFolded:
      return base::Errorf("obsolete line folding in header block: %q", {content});
    case http1::FieldFault::kNoColon:
      return base::Errorf("malformed MIME header line: %q", {content});
    case http1::FieldFault::kBadName:
      return base::Errorf("invalid header field name %q", {field.name});
    case http1::FieldFault::kBadValue:
    case http1::FieldFault::kNone: break;
  }
  // This error names only the field, leaving the refused value out of the text.
  if (field.fault == http1::FieldFault::kBadValue) {
    return base::Errorf("invalid header field value for %q", {name});
  }
  value = field.value;
  return {};
}

}  // namespace http::internal
