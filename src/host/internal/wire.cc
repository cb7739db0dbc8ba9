/*
 * Reads the head of an HTTP/1.0 or 1.1 response: parseHead splits a block at its CRLFs, gives the
 * first line to parseStatusLine and the further ones to parseField. The first fault ends the
 * reading and comes back as an Error quoting the text, cut short if long. Names and values are
 * checked byte by byte, so no control character but the tab gets into the fields.
 */
#include "vesh/host/internal/wire.h"

#include <array>
#include <cstddef>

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
  // The length test comes first, as it makes the indexes up to 11 valid.
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
    return malformed();
  }
  // Three digits below 100, such as "099", have the right shape but are no status.
  if (line[9] == '0') return base::Error("invalid status code " + quoteForError(line.substr(9, 3)));
  if (line.size() > 12 && line[12] != ' ') return malformed();
  const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
  for (char c : reason) {
    if (!isValueChar(static_cast<unsigned char>(c))) return malformed();
  }
  // Set only once the whole line has passed, so a malformed line leaves both outputs as they were.
  minorVersion = line[7] - '0';
  head.Status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  head.Reason = std::string(reason);
  return {};
}

}  // namespace

// A table, since every field name of every answer goes through it.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // Lower and upper case letters lie 32 apart in ASCII.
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

// Bytes from 0x80 up are allowed; CR, LF and NUL are not.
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
  // A blank before the colon, as in "Name : x", fails isToken too.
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
  // One CRLF at the end of the block starts no further line, but an empty line inside the block is
  // refused by parseField.
  while (end != std::string_view::npos && end + 2 < block.size()) {
    const std::size_t start = end + 2;
    end = block.find("\r\n", start);
    // On the last line end may be npos; substr then takes what is left.
    if (base::Error err = parseField(block.substr(start, end - start), head.Headers)) return err;
  }
  return {};
}

}  // namespace host::internal
