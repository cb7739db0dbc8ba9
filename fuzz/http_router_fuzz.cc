// Arbitrary templates against arbitrary paths: input is "template\npath".
// Bad templates must simply never match; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesh/protocol/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  http::Router router;
  const std::size_t handle = router.Add(in.substr(0, nl));
  const auto match = router.Find(in.substr(nl + 1));
  if (match && (match->handle != handle || !router.Valid(handle))) __builtin_trap();
  return 0;
}
