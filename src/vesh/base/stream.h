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
//
// Beyond Read, a stream states what it can do, so that callers never need
// its concrete type: a stream that holds its bytes, or can read them straight
// into their destination, overrides AppendRest; one whose failure is final
// says so through Failure.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Reads the rest of the stream onto the end of `out`. Returns no error at
  // the end of the stream, else the error that stopped it; the bytes read
  // before an error stay in `out`. The default is the loop of Reads, which
  // copies each byte twice; overrides copy it at most once. A stream that
  // changes what Read hands out overrides this as well.
  virtual Error AppendRest(std::string& out);
  // The error this stream has failed with for good: every later read
  // returns it, and what it had not handed out is lost. No error while it
  // has not failed, and from streams whose reads may succeed again.
  virtual Error Failure() const { return {}; }
  // Whether the rest of the stream is held in memory, so that reading it
  // neither waits nor fails.
  virtual bool InMemory() const { return false; }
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
  // The file descriptor the bytes go to, for callers that watch it (poll);
  // -1 for sinks that have none. Writing stays the stream's business.
  virtual int Fd() const { return -1; }
  // Hands over what the sink holds back (a sink that gathers writes into
  // fewer system calls), for bytes the reader waits for now: a streamed
  // answer's parts. Returns the write error, as Write does.
  virtual Error Flush() { return {}; }
};

// An output stream that can also be closed; a logger's writer is one.
class ClosableOutputStream : public OutputStream {
 public:
  virtual Error Close() = 0;
};

// Reads `in` to its end (AppendRest into an empty string). The bytes read
// before an error are kept in `value`. EndOfInput is success here. A
// StringInputStream hands over its unread bytes without a copy.
Result<std::string> ReadAll(InputStream& in);

// An input stream over bytes held in memory. Final: AppendRest hands out the
// bytes themselves, which a derived Read could not change.
class StringInputStream final : public InputStream {
 public:
  explicit StringInputStream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // Moves the unread bytes into an empty `out` when nothing was read yet,
  // and appends them otherwise: bodies passed along a chain of streams are
  // not copied. The stream is at its end afterwards.
  Error AppendRest(std::string& out) override;
  bool InMemory() const override { return true; }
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
