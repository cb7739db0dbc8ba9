// Feeds arbitrary format strings with a mix of arguments chosen by the input
// to the formatter, which must never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/format.h"

namespace {

class Named : public base::Stringer {
 public:
  std::string String() const override { return "named\xff"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: how many of the following bytes pick arguments (0..15).
  const std::size_t nargs = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  const std::uint8_t* picks = data + 1;
  const std::string format(reinterpret_cast<const char*>(data + 1 + nargs), size - 1 - nargs);

  static const base::Error plain("plain error");
  static const base::Error detailed = base::Error::WithDetail("short", "long\ndetail");
  static const base::Error absent;
  static const Named named;
  std::vector<base::Arg> args;
  for (std::size_t i = 0; i < nargs; ++i) {
    const std::uint8_t p = picks[i];
    switch (p % 12) {
      case 0: args.emplace_back(static_cast<std::int64_t>(p) * -0x0123456789LL); break;
      case 1: args.emplace_back(std::numeric_limits<std::int64_t>::min()); break;
      case 2: args.emplace_back(std::numeric_limits<std::uint64_t>::max() - p); break;
      case 3: args.emplace_back(p * 1.5e300); break;
      case 4: args.emplace_back(-p / 7.0); break;
      case 5: args.emplace_back(std::numeric_limits<double>::quiet_NaN()); break;
      case 6: args.emplace_back(format); break;  // the format itself as a text
      case 7: args.emplace_back(p & 1); break;
      case 8: args.emplace_back(p % 3 == 0 ? absent : p % 3 == 1 ? plain : detailed); break;
      case 9: args.emplace_back(named); break;
      case 10: args.emplace_back(nullptr); break;
      default: args.emplace_back(static_cast<std::uint32_t>(p) << 16); break;
    }
  }
  std::string out;
  base::Appendf(out, format, args);
  return 0;
}
