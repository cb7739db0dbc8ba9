#pragma once

#include <cstddef>
#include <memory>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace serve::internal {

// Reads the request's body into memory now, so that the next request starts
// where this one ends whatever the handler does with it, and puts it in
// req.Body (never absent afterwards). Returns its size, or the body's read
// error unchanged.
base::Result<std::size_t> BufferBody(protocol::Request& req);
// BufferBody with the body in `spare`, a stream kept from an earlier
// request, when nobody else holds it.
base::Result<std::size_t> BufferBody(protocol::Request& req,
                                     std::shared_ptr<base::StringInputStream>& spare);

// Reads the rest of a body the loop refuses and drops it, so that the next
// request is read from where it starts. Fails with the body's read error
// unchanged (the input ending inside it: UnexpectedEnd()), or, once more
// than `maxBytes` were read, "serve: request body to skip is longer than
// MaxDrainBytes (<n>)" (kind kBodyTooLarge).
base::Error DrainBody(base::InputStream& body, std::size_t maxBytes);

}  // namespace serve::internal
