/*
 * Reads a whole stream into a string, and serves a string as a stream, block by block.
 */
#include "vesh/base/stream.h"

#include <algorithm>
#include <cstring>

namespace base {

Result<std::string> ReadAll(InputStream& in) {
  Result<std::string> out;
  char buf[8192];
  for (;;) {
    auto [n, err] = in.Read(buf);
    // Comes before the tests of err, so bytes delivered together with the end or a fault are kept.
    out.value.append(buf, n);
    if (err.IsEndOfInput()) return out;
    if (err) {
      out.err = err;
      return out;
    }
  }
}

Result<std::size_t> StringInputStream::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return {0, EndOfInput()};
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace base
