#include "vesh/serve/query.h"

#include <algorithm>
#include <optional>
#include <string>

#include "vesh/protocol/http/router.h"

namespace serve {
namespace {

std::optional<std::string> decode(std::string_view text) {
  std::string plusless(text);
  std::replace(plusless.begin(), plusless.end(), '+', ' ');
  return http::PercentDecode(plusless);
}

}  // namespace

base::Result<protocol::Parameters> ParseQuery(std::string_view query) {
  base::Result<protocol::Parameters> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    auto name = decode(part.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) {
      return {{}, base::Error("serve: invalid escape in query part \"" + std::string(part) + "\"")};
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

}  // namespace serve
