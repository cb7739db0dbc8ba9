#pragma once

// The fake streams every test shares: a source that hands out a script of
// reads and a sink that records writes and fails on demand.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace testsupport {

// Hands out its steps in order, one Read per step: a step's bytes (cut to
// the caller's buffer and to `maxRead`; the rest waits for the next Read) or
// its error, or bytes and error together when `withBytes` is set (a stream
// may do that). After the last step every Read returns EndOfInput().
class ScriptedSource : public base::InputStream {
 public:
  struct Step {
    std::string bytes;
    base::Error err;
    bool withBytes = false;  // hand the error out with the step's last bytes
  };
  explicit ScriptedSource(std::vector<Step> steps, std::size_t maxRead = SIZE_MAX)
      : steps_(std::move(steps)), maxRead_(maxRead) {}
  // The whole of `bytes`, at most `maxRead` bytes per Read (1: a byte at a
  // time, the hardest case for a reader's buffering).
  static ScriptedSource Bytes(std::string bytes, std::size_t maxRead = SIZE_MAX) {
    return ScriptedSource({{std::move(bytes), {}}}, maxRead);
  }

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
        const std::size_t n = std::min({buf.size(), s.bytes.size(), maxRead_});
        std::memcpy(buf.data(), s.bytes.data(), n);
        s.bytes.erase(0, n);
        if (!s.bytes.empty()) return {n, {}};
        if (s.withBytes) {
          ++next_;
          return {n, s.err};
        }
        if (!s.err) ++next_;  // an error of its own waits for the next Read
        return {n, {}};
      }
      ++next_;
      return {0, s.err};
    }
    return {0, base::EndOfInput()};
  }
  // How many times Read was called.
  int reads() const { return reads_; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t maxRead_;
  int reads_ = 0;
};

// ScriptedSource::Bytes shared, for readers that take their input as a
// std::shared_ptr.
inline std::shared_ptr<ScriptedSource> BytesSource(std::string bytes,
                                                   std::size_t maxRead = SIZE_MAX) {
  return std::make_shared<ScriptedSource>(ScriptedSource::Bytes(std::move(bytes), maxRead));
}

// Records every write (each Write or WriteV as one entry) and can fail: from
// the `failFrom`-th write on (0 = the first), with `failure`, after taking
// `partialBytes` of the failing write (a short write before the error).
class RecordingSink : public base::ClosableOutputStream {
 public:
  RecordingSink() = default;
  explicit RecordingSink(std::size_t failFrom, base::Error failure = base::Error("disk full"),
                         std::size_t partialBytes = 0)
      : failFrom_(failFrom), failure_(std::move(failure)), partial_(partialBytes) {}

  base::Error Write(std::string_view bytes) override {
    partCounts_.push_back(1);
    if (failFrom_ && writes_.size() >= *failFrom_) {
      writes_.emplace_back(bytes.substr(0, std::min(partial_, bytes.size())));
      return failure_;
    }
    writes_.emplace_back(bytes);
    return {};
  }
  base::Error WriteV(std::span<const std::string_view> parts) override {
    std::string all;
    for (std::string_view p : parts) all.append(p);
    base::Error err = Write(all);
    partCounts_.back() = parts.size();
    return err;
  }
  base::Error Close() override {
    ++closes_;
    return {};
  }

  // Every write as it arrived; a failed write holds the bytes it took.
  const std::vector<std::string>& writes() const { return writes_; }
  // For each write, the number of parts it came in (1 for Write).
  const std::vector<std::size_t>& partCounts() const { return partCounts_; }
  // All bytes taken, in order.
  std::string data() const {
    std::string all;
    for (const std::string& w : writes_) all += w;
    return all;
  }
  int closes() const { return closes_; }

 private:
  std::optional<std::size_t> failFrom_;
  base::Error failure_;
  std::size_t partial_ = 0;
  std::vector<std::string> writes_;
  std::vector<std::size_t> partCounts_;
  int closes_ = 0;
};

}  // namespace testsupport
