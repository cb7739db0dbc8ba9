#pragma once

#include <string_view>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// The parameters of a query ("prefix=a%2Fb&limit=10&flag"), decoded: each
// "&"-separated part is a name, optionally "=" and a value; "+" stands for a
// space, as in form-style queries (a literal "+" is sent as "%2B"), and "%XX"
// for its byte. Values of a repeated name keep their order; a name without
// "=" has the value ""; empty parts are skipped. Fails with `serve: invalid
// escape in query part "a=%zz"` on a "%" not followed by two hex digits.
base::Result<protocol::Parameters> ParseQuery(std::string_view query);

// ParseQuery of the query of `req.Path`, the part after the first "?" (none:
// no parameters).
base::Result<protocol::Parameters> QueryParams(const protocol::Request& req);

}  // namespace serve
