#include "vesh/protocol/http/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace http {
namespace {

// A stream that keeps answering with neither bytes nor an error breaks its
// contract; give up instead of spinning forever.
constexpr int kMaxEmptyReads = 100;

}  // namespace

BufferedReader::BufferedReader(std::shared_ptr<base::InputStream> in, std::size_t size)
    : in_(std::move(in)),
      buf_(new char[std::max<std::size_t>(size, 1)]),
      size_(std::max<std::size_t>(size, 1)) {}

base::Error BufferedReader::fill() {
  if (pendingErr_) return std::exchange(pendingErr_, base::Error());
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto [n, err] = in_->Read(std::span<char>(buf_.get() + end_, size_ - end_));
    n = std::min(n, size_ - end_);
    if (n > 0) {
      end_ += n;
      pendingErr_ = std::move(err);
      return {};
    }
    if (err) return err;
  }
  return base::Error("multiple Read calls return no data or error");
}

base::Result<std::size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large read gains nothing from passing through the buffer.
    if (buf.size() >= size_ && !pendingErr_) {
      auto [n, err] = in_->Read(buf);
      n = std::min(n, buf.size());
      if (n > 0 && err) pendingErr_ = std::move(err);  // the bytes first, as for buffered reads
      return {n, n > 0 ? base::Error() : std::move(err)};
    }
    if (base::Error err = fill()) return {0, std::move(err)};
  }
  const std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  return {n, {}};
}

base::Result<std::string_view> BufferedReader::ReadLine(std::string& spill, std::size_t maxLen) {
  const auto tooLong = [] { return base::Error("line too long", base::ErrorKind::kTooLarge); };
  spill.clear();
  std::size_t scanned = 0;  // bytes after start_ already searched for "\n"
  for (;;) {
    const char* begin = buf_.get() + start_;
    const std::size_t avail = end_ - start_;
    if (const void* nl = std::memchr(begin + scanned, '\n', avail - scanned)) {
      const std::size_t len = static_cast<const char*>(nl) - begin + 1;
      start_ += len;
      if (maxLen != 0 && spill.size() + len > maxLen) {
        spill.clear();
        return {{}, tooLong()};
      }
      if (spill.empty()) return {std::string_view(begin, len), {}};
      spill.append(begin, len);
      return {spill, {}};
    }
    // Everything buffered belongs to this line from here on.
    if (maxLen != 0 && spill.size() + avail >= maxLen) {
      start_ = end_ = 0;
      spill.clear();
      return {{}, tooLong()};
    }
    scanned = avail;
    // A part-line near the buffer's end moves to its front, so the next read
    // is a large one rather than the few bytes left at the end.
    if (start_ > 0 && size_ - end_ < size_ / 4) {
      std::memmove(buf_.get(), begin, avail);
      start_ = 0;
      end_ = avail;
    } else if (end_ == size_) {
      spill.append(begin, avail);
      start_ = end_ = 0;
      scanned = 0;
    }
    if (base::Error err = fill()) {
      const bool started = !spill.empty() || start_ != end_;
      start_ = end_ = 0;
      spill.clear();
      if (err.IsEndOfInput() && started) return {{}, base::UnexpectedEnd()};
      return {{}, std::move(err)};
    }
  }
}

}  // namespace http
