#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/error.h"

namespace base {

// A byte source. Read hands out the bytes available now, at most
// `buf.size()`; it returns at least one byte with no error, or 0 bytes with
// EndOfInput() at the end, or another error. It may return bytes together with
// an error; the bytes then count. A Read with an empty buffer returns 0 and no
// error.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A byte sink. Write returns only once every byte has been handed over, or
// with the error that stopped it (part of the bytes may be written then).
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Writes the parts in order as one message. Sinks that can gather (a file
  // descriptor's writev) override this to save copies and system calls.
  virtual Error WriteV(std::span<const std::string_view> parts) {
    std::string all;
    for (std::string_view p : parts) all.append(p);
    return Write(all);
  }
};

// An output stream that can also be closed; a logger's writer is one.
class ClosableOutputStream : public OutputStream {
 public:
  virtual Error Close() = 0;
};

// Reads `in` to its end. The bytes read before an error are kept in `value`.
// EndOfInput is success here. A StringInputStream hands over its unread
// bytes without a copy (TakeRest).
Result<std::string> ReadAll(InputStream& in);

// An input stream over bytes held in memory.
class StringInputStream : public InputStream {
 public:
  explicit StringInputStream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // The unread bytes, moved out when nothing was read yet; the stream is at
  // its end afterwards. Bodies passed along a chain of streams are not copied.
  std::string TakeRest();
  // How many bytes are left to read.
  std::size_t Unread() const { return data_.size() - std::min(pos_, data_.size()); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// An output stream that keeps what it is given, for building messages in
// memory and for tests.
class StringOutputStream : public ClosableOutputStream {
 public:
  Error Write(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  const std::string& data() const { return data_; }
  bool closed() const { return closed_; }

 private:
  std::string data_;
  bool closed_ = false;
};

}  // namespace base
