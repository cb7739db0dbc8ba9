#include "vesh/base/stream.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace base {

Result<std::string> ReadAll(InputStream& in) {
  // Exactly that type: a derived stream may read differently.
  if (typeid(in) == typeid(StringInputStream)) {
    return {static_cast<StringInputStream&>(in).TakeRest(), {}};
  }
  Result<std::string> out;
  char buf[8192];
  for (;;) {
    auto [n, err] = in.Read(buf);
    out.value.append(buf, n);
    if (err.IsEndOfInput()) return out;
    if (err) {
      out.err = err;
      return out;
    }
  }
}

std::string StringInputStream::TakeRest() {
  std::string rest = pos_ == 0 ? std::move(data_) : data_.substr(std::min(pos_, data_.size()));
  data_.clear();
  pos_ = 0;
  return rest;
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
