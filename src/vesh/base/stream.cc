/*
 * Drains byte streams into strings through repeated Reads, or by one move or append when the bytes
 * are in memory.
 */
#include "vesh/base/stream.h"

#include <algorithm>
#include <cstring>

namespace base {

Error InputStream::AppendRest(std::string& out) {
  char buf[8192];
  for (;;) {
    auto [n, err] = Read(buf);
    // Appended before the error check, since a Read may return bytes together with an error.
    out.append(buf, n);
    if (err.IsEndOfInput()) return {};
    if (err) return err;
  }
}

Result<std::string> ReadAll(InputStream& in) {
  Result<std::string> out;
  out.err = in.AppendRest(out.value);
  return out;
}

Error StringInputStream::AppendRest(std::string& out) {
  if (pos_ == 0 && out.empty()) {
    out = std::move(data_);
  } else if (pos_ < data_.size()) {
    out.append(data_, pos_);
  }
  // Moving leaves data_ unspecified; clearing it makes the next Read report the end.
  data_.clear();
  pos_ = 0;
  return {};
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
