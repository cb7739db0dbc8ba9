#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// The query of a request, for handlers. The HTTP server leaves
// Request::Params empty; read the query here instead:
//
//   auto [query, err] = serve::QueryParams(req);     // "?tag=a&limit=10"
//   if (err) return serve::ErrorResponse(err);        // 400
//   std::string tag = serve::QueryValue(query, "tag");
//   auto [limit, limitErr] = serve::QueryInt(query, "limit", 20, 1, 100);

// The parameters of a query ("prefix=a%2Fb&limit=10&flag"), decoded: each
// "&"-separated part is a name, optionally "=" and a value; "+" stands for a
// space, as in form-style queries (a literal "+" is sent as "%2B"), and "%XX"
// for its byte. Values of a repeated name keep their order; a name without
// "=" has the value ""; empty parts are skipped. Fails with `serve: invalid
// escape in query part "a=%zz"` (kind kMalformed, answered 400) on a "%" not
// followed by two hex digits.
base::Result<protocol::Parameters> ParseQuery(std::string_view query);

// ParseQuery of the query of `req.Path`, the part after the first "?" (none:
// no parameters).
base::Result<protocol::Parameters> QueryParams(const protocol::Request& req);

// The value of the parameter `name`, the last one when it is repeated;
// `fallback` when it is absent.
std::string QueryValue(const protocol::Parameters& query, std::string_view name,
                       std::string_view fallback = {});

// The parameter `name` as a decimal integer from `min` to `max` (an optional
// "-" and digits), the last value when it is repeated; `fallback` when it is
// absent, whatever the range. Fails with `serve: query parameter "limit" must
// be a whole number from 1 to 100, not "x"` (kind kMalformed, answered 400).
base::Result<std::int64_t> QueryInt(const protocol::Parameters& query, std::string_view name,
                                    std::int64_t fallback,
                                    std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                    std::int64_t max = std::numeric_limits<std::int64_t>::max());

}  // namespace serve
