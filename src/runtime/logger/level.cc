#include <string>
#include <string_view>

#include "vesh/runtime/logger/logger.h"

namespace logger {
namespace {

// Upper case as Unicode defines it for the letters that can reach our
// names: ASCII, plus the dotless i and the long s, which upper-case to I and S.
std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB1') {  // U+0131
      out += 'I';
      ++i;
    } else if (c == '\xC5' && i + 1 < s.size() && s[i + 1] == '\xBF') {  // U+017F
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Error LogLevel::UnmarshalJSON(std::string_view data) {
  const std::string key = toUpper(trimSpace(data));
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (key == l.value()) {
      *this = l;
      return {};
    }
  }
  *this = INFO;
  return {};
}

base::Error Destination::UnmarshalJSON(std::string_view data) {
  const std::string key = toUpper(trimSpace(data));
  for (const Destination& d : {FILE, STDOUT, STDERR, DISCARD}) {
    if (key == d.value()) {
      *this = d;
      return {};
    }
  }
  *this = FILE;
  return {};
}

}  // namespace logger
