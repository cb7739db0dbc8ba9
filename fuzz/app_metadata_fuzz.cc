// Arbitrary version-information texts through GetMetadata and WriteVersion.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vesh/app/internal/metadata_internal.h"
#include "vesh/app/version.h"
#include "vesh/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::StringOutputStream messages;
  app::internal::ScopedStamps stamps({std::string(reinterpret_cast<const char*>(data), size),
                                      "Wed, 04 Nov 2020 14:03:57 +0000", ""},
                                     &messages);
  const base::Error first = app::GetMetadata().err;
  base::StringOutputStream out;
  // A faulty text is reported by the first call only; the report then never
  // fails, since instants read from RFC 3339 text always fit the form.
  if (app::WriteVersion(out)) __builtin_trap();
  if (out.data().empty() || out.data().back() != '}') __builtin_trap();
  (void)first;
  return 0;
}
