/*
 * Builds the version report from the process metadata and writes it as one JSON object.
 * WriteVersion takes a Version from CreateVersion and appends the members in a fixed order to a
 * local string. The text reaches the stream only after the last instant has been formatted, so a
 * failed step leaves the stream untouched.
 */
#include "vesh/app/version.h"

#include <string_view>

#include "vesh/app/metadata.h"
#include "vesh/base/utf8.h"

namespace app {
namespace {

// Escapes as the common web-safe JSON encoders do: HTML-significant
// characters and the JavaScript line separators as \u escapes, each byte
// that is not UTF-8 as U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // The cast to unsigned keeps bytes from 0x80 up out of the control-character test below and
    // makes the nibble shifts index kHex correctly.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = base::ValidUtf8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        // Steps over the one bad byte here, because n is 0 and the shared advance below adds
        // nothing.
        ++i;
      } else if (s.substr(i, n) == "\u2028") {
        out += "\\u2028";
      } else if (s.substr(i, n) == "\u2029") {
        out += "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

base::Error appendInstant(std::string& out, const Instant& t) {
  auto [text, err] = FormatRFC3339Nano(t);
  if (err) return err;
  appendJsonString(out, text);
  return {};
}

}  // namespace

// LastModifiedOn is not filled in, so it keeps the zero instant and is reported as
// 0001-01-01T00:00:00Z.
base::Result<Version> CreateVersion() {
  const auto [m, err] = GetMetadata();
  if (err) return {{}, err};
  Version v;
  v.Name = m.StringFileInfo.Filename;
  v.FileVersion = m.FixedFileInfo.FileVersion.String();
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return {std::move(v), {}};
}

base::Error WriteVersion(base::OutputStream& out) {
  auto [v, err] = CreateVersion();
  if (err) return err;
  std::string json = "{\"name\":";
  appendJsonString(json, v.Name);
  json += ",\"file_version\":";
  appendJsonString(json, v.FileVersion);
  json += ",\"product_version\":";
  appendJsonString(json, v.ProductVersion);
  json += ",\"lastModifiedOn\":";
  if (base::Error e = appendInstant(json, v.LastModifiedOn)) return e;
  json += ",\"build_sha\":";
  appendJsonString(json, v.BuildSHA);
  json += ",\"compiled_on\":";
  if (base::Error e = appendInstant(json, v.CompiledOn)) return e;
  json += ",\"running_since\":";
  if (base::Error e = appendInstant(json, v.RunningSince)) return e;
  json += '}';
  return out.Write(json);
}

}  // namespace app
