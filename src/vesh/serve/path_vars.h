#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// The variables of the route template that matched (Request::PathParams),
// for handlers:
//
//   protocol::Route get{"GET /notes/{id:[0-9]+}", getNote};
//   auto [id, err] = serve::PathInt(req, "id", 1, 1'000'000);
//   if (err) return serve::ErrorResponse(err);  // 400 in the error form
//
// A template's pattern already keeps out what cannot match; the range says
// what the handler can use.

// The part of the decoded path that the variable `name` matched. Fails with
// `serve: no path variable "id"` (kind kGeneric, answered 500) when the
// request matched no template or its template has no such variable: the
// route and its handler disagree.
base::Result<std::string> PathVar(const protocol::Request& req, std::string_view name);

// PathVar as a decimal integer from `min` to `max` (an optional "-" and
// digits). Fails as PathVar does, or with `serve: path variable "id" must be
// a whole number from 1 to 100, not "abc"` (kind kMalformed, answered 400),
// also for a number past the 64-bit range.
base::Result<std::int64_t> PathInt(const protocol::Request& req, std::string_view name,
                                   std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                   std::int64_t max = std::numeric_limits<std::int64_t>::max());

}  // namespace serve
