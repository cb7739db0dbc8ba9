#pragma once

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"

namespace http::internal {

// How WriteResponse builds the head of a message. Both give the same bytes
// for every response; kFast writes the common head (values that need no
// cleaning) straight into its buffer and hands anything else to kCareful,
// which appends part by part. Tests compare the two.
enum class HeadBuilder { kFast, kCareful };

// What WriteResponseWith did.
struct WriteTrace {
  // As WriteResponse returns it.
  base::Error err;
  // Whether the head was built by the fast builder (false after a fall-back
  // to the careful one, and when nothing was written).
  bool fastHead = false;
};

// WriteResponse with the head built by `builder`.
WriteTrace WriteResponseWith(HeadBuilder builder, protocol::Response& res, base::OutputStream& out,
                             const WriteOptions& options);

}  // namespace http::internal
