/*
 * Looks up the variables a matched route left in the request, as text or as a range-checked
 * integer. PathInt builds on PathVar and passes its error on unchanged, so a missing variable
 * stays distinct from a malformed one.
 */
#include "vesh/serve/path_vars.h"

#include "vesh/serve/internal/whole_number.h"

namespace serve {

base::Result<std::string> PathVar(const protocol::Request& req, std::string_view name) {
  if (req.PathParams) {
    if (const auto it = req.PathParams->find(std::string(name)); it != req.PathParams->end()) {
      return {it->second, {}};
    }
  }
  return {{}, base::Error("serve: no path variable \"" + std::string(name) + "\"")};
}

base::Result<std::int64_t> PathInt(const protocol::Request& req, std::string_view name,
                                   std::int64_t min, std::int64_t max) {
  auto [text, err] = PathVar(req, name);
  if (err) return {0, err};
  // Both bounds are inclusive: with 1 to 100, "100" gives 100 and "101" falls through to the
  // kMalformed error.
  if (const auto n = internal::parseWholeNumber(text, min, max)) return {*n, {}};
  return {0, base::Error("serve: path variable \"" + std::string(name) + "\" must be " +
                             internal::wholeNumberWanted(min, max) + ", not \"" + text + "\"",
                         base::ErrorKind::kMalformed)};
}

}  // namespace serve
