#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesh/protocol/protocol.h"

namespace serve {

// Header look-ups that ignore letter case, for handlers. The request reader
// already stores request headers under their canonical names
// ("Content-Type"), so `req.Headers.GetKeyValue("Content-Type")` finds them
// too; these also find keys a test or another handler spelt differently, and
// take the name in any spelling:
//
//   std::string type = serve::Header(req.Headers, "content-type");
//
// Letter case counts for ASCII letters only, as in header names.

// The first value under `name` spelt exactly, else under the first key equal
// to it in any letter case; keys with no value are passed over. "" when
// there is none.
std::string Header(const protocol::Headers& headers, std::string_view name);

// Every value under every key equal to `name` in any letter case, key by key
// in the map's order, each key's values in their order; empty when none.
std::vector<std::string> HeaderValues(const protocol::Headers& headers, std::string_view name);

}  // namespace serve
