#include "vesh/protocol/http/sniff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {
namespace {

constexpr std::size_t kSniffLen = 512;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// A byte that never appears in text: controls other than TAB, LF, FF, CR
// and ESC.
bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

unsigned char upperAscii(unsigned char b) { return (b >= 'a' && b <= 'z') ? b - 0x20 : b; }

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// "<TAG" followed by a tag-terminating byte (space or '>'), letters matched
// in any case. `tag` is given in upper case.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upperAscii(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// `pattern` at the start of `data`; '?' in `wildcards` positions matches any
// byte. Both strings have the same length when `wildcards` is not empty.
bool matchesMasked(std::string_view data, std::string_view pattern,
                   std::string_view wildcards = {}) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!wildcards.empty() && wildcards[i] == '?') continue;
    if (data[i] != pattern[i]) return false;
  }
  return true;
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// HTML, XML and PDF: the types a browser would run scripts in. HTML and XML
// may follow leading whitespace.
std::string_view scriptableType(std::string_view data) {
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  const std::string_view trimmed = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  return {};
}

// A byte-order mark counts only with a byte after it (its pattern's last,
// masked-out byte): two or three bytes alone are no text in that encoding.
std::string_view postscriptOrBomType(std::string_view data) {
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (matchesMasked(data, "\xFE\xFF..", "xx??")) return "text/plain; charset=utf-16be";
  if (matchesMasked(data, "\xFF\xFE..", "xx??")) return "text/plain; charset=utf-16le";
  if (matchesMasked(data, "\xEF\xBB\xBF.", "xxx?")) return "text/plain; charset=utf-8";
  return {};
}

std::string_view imageType(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (matchesMasked(data, "RIFF....WEBPVP", "xxxx????xxxxxx")) return "image/webp";
  if (startsWith(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as the
// major brand or among the compatible brands.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the minor version; compatible brands follow in fours.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length of the EBML variable-size integer that starts with `first`: one
// byte more than its count of leading zero bits, at most eight.
std::size_t vintLength(unsigned char first) {
  std::size_t len = 1;
  for (unsigned mask = 0x80; len < 8 && (first & mask) == 0; mask >>= 1) ++len;
  return len;
}

// An EBML document whose DocType element (ID 0x4282), found within the
// header's first 38 bytes, holds "webm" after optional zero padding.
bool matchesWebm(std::string_view data) {
  if (!startsWith(data, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    std::size_t value = at + 2;
    if (value >= data.size()) return false;
    value += vintLength(static_cast<unsigned char>(data[value]));
    while (value < data.size() && data[value] == '\0') ++value;
    if (data.substr(std::min(value, data.size())).starts_with("webm")) return true;
  }
  return false;
}

std::string_view audioVideoType(std::string_view data) {
  using namespace std::string_view_literals;
  if (matchesMasked(data, "FORM....AIFF", "xxxx????xxxx")) return "audio/aiff";
  if (startsWith(data, "ID3")) return "audio/mpeg";
  if (startsWith(data, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matchesMasked(data, "RIFF....AVI ", "xxxx????xxxx")) return "video/avi";
  if (matchesMasked(data, "RIFF....WAVE", "xxxx????xxxx")) return "audio/wave";
  if (matchesMp4(data)) return "video/mp4";
  if (matchesWebm(data)) return "video/webm";
  return {};
}

std::string_view fontType(std::string_view data) {
  using namespace std::string_view_literals;
  // Embedded OpenType: any 34 bytes, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "ttcf")) return "font/collection";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  return {};
}

std::string_view archiveType(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, "Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";
  if (startsWith(data,
                 "\x00"
                 "asm"sv))
    return "application/wasm";
  return {};
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  for (auto matcher :
       {scriptableType, postscriptOrBomType, imageType, audioVideoType, fontType, archiveType}) {
    if (std::string_view type = matcher(data); !type.empty()) return std::string(type);
  }
  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return std::string(kOctetStream);
  }
  return std::string(kTextPlain);
}

}  // namespace http
