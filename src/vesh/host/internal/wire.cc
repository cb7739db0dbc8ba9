#include "vesh/host/internal/wire.h"

#include <array>
#include <charconv>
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
base::Error parseStatusLine(std::string_view line, Interim& head, int& minorVersion) {
  const auto malformed = [&] {
    return base::Error("malformed status line " + quoteForError(line));
  };
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
    return malformed();
  }
  if (line[9] == '0') return base::Error("invalid status code " + quoteForError(line.substr(9, 3)));
  if (line.size() > 12 && line[12] != ' ') return malformed();
  const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
  for (char c : reason) {
    if (!isValueChar(static_cast<unsigned char>(c))) return malformed();
  }
  minorVersion = line[7] - '0';
  head.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  head.Reason = std::string(reason);
  return {};
}

bool hasConnectionOption(const Fields& fields, std::string_view option) {
  bool found = false;
  for (const Field& f : fields) {
    if (!base::EqualsIgnoreCase(f.Name, "Connection")) continue;
    forEachItem(f.Value, [&](std::string_view item) {
      found = found || base::EqualsIgnoreCase(item, option);
    });
  }
  return found;
}

}  // namespace

// A table, since every field name of every answer goes through it.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string quoteForError(std::string_view bytes) {
  if (bytes.size() <= kQuotedBytes) return base::Sprintf("%q", {bytes});
  return base::Sprintf("%q...", {bytes.substr(0, kQuotedBytes)});
}

base::Error parseField(std::string_view line, Fields& fields) {
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    return base::Error("folded header line " + quoteForError(line));
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isToken(line.substr(0, colon))) {
    return base::Error("malformed header line " + quoteForError(line));
  }
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  for (char c : value) {
    if (!isValueChar(static_cast<unsigned char>(c))) {
      return base::Error("invalid header value " + quoteForError(line));
    }
  }
  fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return {};
}

base::Error parseHead(std::string_view block, Interim& head, int& minorVersion) {
  std::size_t end = block.find("\r\n");
  if (base::Error err = parseStatusLine(block.substr(0, end), head, minorVersion)) return err;
  head.Headers.clear();
  head.Headers.reserve(8);
  while (end != std::string_view::npos && end + 2 < block.size()) {
    const std::size_t start = end + 2;
    end = block.find("\r\n", start);
    if (base::Error err = parseField(block.substr(start, end - start), head.Headers)) return err;
  }
  return {};
}

// The framing fields of any head, interim ones included: at most one
// Content-Length holding one decimal number, and "chunked" as the only
// Transfer-Encoding, never both. Repeats and lists are refused even when
// their values agree: some readers take the first, some refuse, and two
// readers must never frame one stream differently. A writer that breaks
// these is not to be trusted about the next answer either, so they are
// checked where no body follows too.
base::Result<Framing> framingOf(const Fields& fields) {
  Framing out;
  bool coded = false;
  for (const Field& f : fields) {
    if (base::EqualsIgnoreCase(f.Name, "Transfer-Encoding")) {
      if (coded || !base::EqualsIgnoreCase(f.Value, "chunked")) {
        return {{}, base::Error("unsupported Transfer-Encoding " + quoteForError(f.Value))};
      }
      coded = out.chunked = true;
    }
    if (!base::EqualsIgnoreCase(f.Name, "Content-Length")) continue;
    if (out.length) return {{}, base::Error("repeated Content-Length")};
    std::uint64_t n = 0;
    const std::string_view v = f.Value;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      return {{}, base::Error("invalid Content-Length " + quoteForError(f.Value))};
    }
    out.length = n;
  }
  if (out.chunked && out.length) {
    return {{}, base::Error("response has both Transfer-Encoding and Content-Length")};
  }
  return {out, {}};
}

// RFC 7230 section 4.1.1: *( ";" name [ "=" ( token / quoted-string ) ] ).
bool validChunkExtensions(std::string_view ext) {
  const auto token = [&] {
    std::size_t n = 0;
    while (n < ext.size() && isTokenChar(static_cast<unsigned char>(ext[n]))) ++n;
    ext.remove_prefix(n);
    return n > 0;
  };
  while (!ext.empty()) {
    if (ext.front() != ';') return false;
    ext.remove_prefix(1);
    if (!token()) return false;
    if (ext.empty() || ext.front() != '=') continue;
    ext.remove_prefix(1);
    if (ext.empty() || ext.front() != '"') {
      if (!token()) return false;
      continue;
    }
    std::size_t i = 1;  // a quoted string, with backslash escapes
    for (; i < ext.size() && ext[i] != '"'; ++i) {
      if (ext[i] == '\\') ++i;
      if (i < ext.size() && !isValueChar(static_cast<unsigned char>(ext[i]))) return false;
    }
    if (i >= ext.size()) return false;
    ext.remove_prefix(i + 1);
  }
  return true;
}

// RFC 7230 section 6.3: an HTTP/1.0 answer ends the stream unless it asks
// to keep it; an HTTP/1.1 answer only when it says "close".
bool endsStream(const Fields& fields, int minorVersion) {
  if (hasConnectionOption(fields, "close")) return true;
  return minorVersion == 0 && !hasConnectionOption(fields, "keep-alive");
}

}  // namespace host::internal
