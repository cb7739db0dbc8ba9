#include "vesh/protocol/http/internal/syntax.h"

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"
#include "vesh/http1/http1.h"

namespace http::internal {
namespace {

// "x-request-ID" gives "X-Request-Id": each part after a "-" starts in
// upper case. `raw` is a token already.
void canonicalName(std::string_view raw, std::string& name) {
  name.resize(raw.size());
  bool upper = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    name[i] = upper ? base::AsciiUpper(raw[i]) : base::AsciiLower(raw[i]);
    upper = raw[i] == '-';
  }
}

}  // namespace

base::Error stripLineEnd(std::string_view line, std::string_view& content) {
  if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n') {
    return base::Errorf("malformed line ending in %q", {line});
  }
  content = line.substr(0, line.size() - 2);
  return {};
}

base::Error parseField(std::string_view content, std::string& name, std::string_view& value) {
  const http1::FieldLine field = http1::ParseFieldLine(content);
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
  canonicalName(field.name, name);
  if (field.fault == http1::FieldFault::kBadValue) {
    return base::Errorf("invalid header field value for %q", {name});
  }
  value = field.value;
  return {};
}

}  // namespace http::internal
