#pragma once

#include <chrono>
#include <optional>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve::internal {

// The time a request may take by its "Vesh-Timeout: <milliseconds>" header:
// one decimal number from 0 to 2^31-1, without a sign or blanks inside (the
// blanks around a field value are not part of it); repeated fields must give
// the same number. Absent without the header. Fails, for a 400, with
// `serve: invalid Vesh-Timeout "<value>"` or `serve: conflicting
// Vesh-Timeout values "<a>" and "<b>"`.
base::Result<std::optional<std::chrono::milliseconds>> RequestTimeout(
    const protocol::Headers& headers);

}  // namespace serve::internal
