/*
 * Turns the query text of a request target into lists of decoded values by name, then looks single
 * values up in them. QueryParams cuts the target and hands the rest to ParseQuery; QueryValue and
 * QueryInt read the map that comes back. Nothing is kept between calls.
 */
#include "vesh/serve/query.h"

#include <algorithm>
#include <optional>
#include <string>

#include "vesh/protocol/http/router.h"
#include "vesh/serve/internal/whole_number.h"

namespace serve {
namespace {

std::optional<std::string> decode(std::string_view text) {
  std::string plusless(text);
  // Must run before the percent decoding: "a%2Bb+c" becomes "a+b c", while the reverse order would
  // also turn the escaped plus into a space.
  std::replace(plusless.begin(), plusless.end(), '+', ' ');
  return http::PercentDecode(plusless);
}

}  // namespace

base::Result<protocol::Parameters> ParseQuery(std::string_view query) {
  base::Result<protocol::Parameters> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The last part has no "&"; npos + 1 would wrap to 0 and yield the same text again, so the
    // loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives "a" and "b=c".
    auto name = decode(part.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) {
      return {{},
              base::Error("serve: invalid escape in query part \"" + std::string(part) + "\"",
                          base::ErrorKind::kMalformed)};
    }
    out.value[std::move(*name)].push_back(std::move(*value));
  }
  return out;
}

base::Result<protocol::Parameters> QueryParams(const protocol::Request& req) {
  const std::size_t mark = req.Path.find('?');
  if (mark == std::string::npos) return {};
  return ParseQuery(std::string_view(req.Path).substr(mark + 1));
}

std::string QueryValue(const protocol::Parameters& query, std::string_view name,
                       std::string_view fallback) {
  const auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return std::string(fallback);
  return it->second.back();
}

base::Result<std::int64_t> QueryInt(const protocol::Parameters& query, std::string_view name,
                                    std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return {fallback, {}};
  const std::string& text = it->second.back();
  if (const auto n = internal::parseWholeNumber(text, min, max)) return {*n, {}};
  // The 0 is a filler that may lie outside the range, so callers must check the error first.
  return {0, base::Error("serve: query parameter \"" + std::string(name) + "\" must be " +
                             internal::wholeNumberWanted(min, max) + ", not \"" + text + "\"",
                         base::ErrorKind::kMalformed)};
}

}  // namespace serve
