/*
 * Finds header values by name in any letter case, scanning key by key because spellings that
 * differ only in case can be separate keys.
 */
#include "vesh/serve/headers.h"

#include "vesh/base/ascii.h"

namespace serve {

std::string Header(const protocol::Headers& headers, std::string_view name) {
  // The reader's canonical spelling is the one usually asked for.
  if (const auto* values = headers.FindValues(name); values != nullptr && !values->empty()) {
    return values->front();
  }
  // Also reached when the exact key exists but holds no values, so another spelling can still
  // answer.
  for (const auto& [key, values] : headers) {
    if (!values.empty() && base::EqualsIgnoreCase(key, name)) return values.front();
  }
  return "";
}

std::vector<std::string> HeaderValues(const protocol::Headers& headers, std::string_view name) {
  std::vector<std::string> all;
  for (const auto& [key, values] : headers) {
    if (base::EqualsIgnoreCase(key, name)) all.insert(all.end(), values.begin(), values.end());
  }
  return all;
}

}  // namespace serve
