#pragma once

#include <string>

namespace serve {

// A fresh random transaction identifier: 16 random bytes as 32 lower-case
// hex digits. Never fails: without the kernel's random source the bytes come
// from base::RandomBytes' fallback, still distinct on each call.
std::string NewRequestID();

}  // namespace serve
