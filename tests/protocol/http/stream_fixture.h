#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace http::test {

// Hands out its steps in order, one Read per step: a step's bytes (cut to
// the caller's buffer; the rest waits for the next Read) or its error. After
// the last step every Read returns EndOfInput().
class ScriptedStream : public base::InputStream {
 public:
  struct Step {
    std::string bytes;
    base::Error err;
  };
  explicit ScriptedStream(std::vector<Step> steps) : steps_(std::move(steps)) {}

  base::Result<std::size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (buf.empty()) return {};
    while (next_ < steps_.size()) {
      Step& s = steps_[next_];
      if (s.bytes.empty() && !s.err) {
        ++next_;
        continue;
      }
      if (!s.bytes.empty()) {
        const std::size_t n = std::min(buf.size(), s.bytes.size());
        std::memcpy(buf.data(), s.bytes.data(), n);
        s.bytes.erase(0, n);
        if (s.bytes.empty() && !s.err) ++next_;
        return {n, {}};
      }
      ++next_;
      return {0, s.err};
    }
    return {0, base::EndOfInput()};
  }
  int reads() const { return reads_; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int reads_ = 0;
};

// Hands out one byte per Read: the hardest case for a reader's buffering.
class OneByteStream : public base::InputStream {
 public:
  explicit OneByteStream(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (pos_ >= data_.size()) return {0, base::EndOfInput()};
    buf[0] = data_[pos_++];
    return {1, {}};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

inline std::shared_ptr<base::InputStream> stringStream(std::string s) {
  return std::make_shared<base::StringInputStream>(std::move(s));
}

}  // namespace http::test
