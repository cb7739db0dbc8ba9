/*
 * Makes request identifiers by writing random bytes out as hex text.
 */
#include "vesh/serve/request_id.h"

#include <cstdint>

#include "vesh/base/posix.h"

namespace serve {

std::string NewRequestID() {
  std::uint8_t bytes[16];
  base::RandomBytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    // High half first, so byte 0xa7 reads "a7".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

}  // namespace serve
