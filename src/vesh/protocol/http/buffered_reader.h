#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace http {

// An input stream with a read buffer of fixed size over another input stream.
// Bytes it has read ahead stay in the buffer for the next reader, which is
// what lets several requests follow each other on one stream.
//
// Errors of the underlying stream are handed on unchanged once the bytes
// before them are used up; they are not sticky, so a stream that stays at its
// end keeps reporting EndOfInput(). One thread at a time.
class BufferedReader : public base::InputStream {
 public:
  // `size` must be at least 1.
  BufferedReader(std::shared_ptr<base::InputStream> in, std::size_t size);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  base::Result<std::size_t> Read(std::span<char> buf) override;

  // Reads one line up to and including its "\n". The view refers to the
  // buffer or to `spill` (used for lines longer than what the buffer holds)
  // and stays valid until the next call on this reader or on `spill`.
  //
  // Fails with EndOfInput() when the input ends before the line's first byte,
  // UnexpectedEnd() when it ends inside the line, the underlying stream's
  // error unchanged, or an error of kind kTooLarge when `maxLen` (0: none) is
  // passed before the "\n". On failure the partial line is consumed.
  base::Result<std::string_view> ReadLine(std::string& spill, std::size_t maxLen = 0);

  // Takes a whole line (through its "\n") if one is already buffered, without
  // reading or copying; the view lasts until the next call on this reader.
  // Returns false, consuming nothing, when no complete line is buffered.
  bool TakeBufferedLine(std::string_view& line) {
    const char* begin = buf_.get() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    if (nl == nullptr) return false;
    const std::size_t len = static_cast<const char*>(nl) - begin + 1;
    line = std::string_view(begin, len);
    start_ += len;
    return true;
  }

  // The bytes read ahead and not yet handed out, for a caller that parses
  // them where they lie; valid until the next call on this reader. Skip(n)
  // then hands out the first `n` of them (at most Buffered()).
  std::string_view BufferedBytes() const { return {buf_.get() + start_, end_ - start_}; }
  void Skip(std::size_t n) { start_ += n; }

  // Moves up to `max` buffered bytes onto the end of `out`, reading nothing;
  // returns how many.
  std::size_t AppendBuffered(std::string& out, std::size_t max) {
    const std::size_t n = std::min(max, end_ - start_);
    out.append(buf_.get() + start_, n);
    start_ += n;
    return n;
  }

  std::size_t Size() const { return size_; }
  // Bytes read ahead and not yet handed out.
  std::size_t Buffered() const { return end_ - start_; }

 private:
  // One read of the underlying stream into the free tail of the buffer.
  base::Error fill();

  std::shared_ptr<base::InputStream> in_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
  std::size_t start_ = 0;   // first unread byte
  std::size_t end_ = 0;     // one past the last buffered byte
  base::Error pendingErr_;  // came together with bytes; reported after them
};

}  // namespace http
