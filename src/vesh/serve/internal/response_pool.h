#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesh/protocol/protocol.h"

namespace serve::internal {

// The response helpers (responses.h) and the serving loop share one spare
// response per thread: the loop gives back an answer it has written and
// holds alone, and the next helper call on that thread fills it again
// instead of allocating a response, its header lists and its body stream.

// A response as protocol::Response{} is, with the storage of a recycled one
// when there is one.
std::shared_ptr<protocol::Response> TakeResponse();

// TakeResponse with `body` as its body, in the recycled body stream when
// there is one.
std::shared_ptr<protocol::Response> TakeResponse(std::string body);

// TakeResponse(body) with the one header "Content-Type: <contentType>".
std::shared_ptr<protocol::Response> TakeTextResponse(std::string body,
                                                     std::string_view contentType);

// Keeps `res` for TakeResponse when `res` is the only reference to it (its
// body too, when that is held by `res` alone and in memory); a response
// anyone else holds is left to them, never refilled.
void RecycleResponse(std::shared_ptr<protocol::Response> res);

}  // namespace serve::internal
