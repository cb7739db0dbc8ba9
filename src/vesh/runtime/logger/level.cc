#include <string>
#include <string_view>

#include "vesh/base/ascii.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {
namespace {

// The names are compared after Unicode upper-casing, which also maps two
// non-ASCII letters onto letters of our names: the dotless i to I and the
// long s to S. Folded to ASCII first, they compare like any other letter.
std::string foldSpecialLetters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view pair = s.substr(i, 2);
    if (pair == "\xC4\xB1") {  // U+0131
      out += 'i';
      ++i;
    } else if (pair == "\xC5\xBF") {  // U+017F
      out += 's';
      ++i;
    } else {
      out += s[i];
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
  const std::string key = foldSpecialLetters(trimSpace(data));
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (base::EqualsIgnoreCase(key, l.value())) {
      *this = l;
      return {};
    }
  }
  *this = INFO;
  return {};
}

base::Error Destination::UnmarshalJSON(std::string_view data) {
  const std::string key = foldSpecialLetters(trimSpace(data));
  for (const Destination& d : {FILE, STDOUT, STDERR, DISCARD}) {
    if (base::EqualsIgnoreCase(key, d.value())) {
      *this = d;
      return {};
    }
  }
  *this = FILE;
  return {};
}

}  // namespace logger
