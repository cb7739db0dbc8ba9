#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"

namespace http::internal {

// A request body that reads from the request's buffered reader. Once it
// fails, it keeps failing with the same error (Failure): the stream position
// is lost. AppendRest copies each byte once: buffered bytes are appended,
// the others read straight into place.
class BodyReader : public base::InputStream {
 public:
  base::Error Failure() const override { return err_; }
  // Read to its end without a failure: skipping it reads nothing.
  bool Finished() const { return done_ && !err_; }

 protected:
  explicit BodyReader(std::shared_ptr<BufferedReader> in) : in_(std::move(in)) {}
  base::Result<std::size_t> fail(base::Error err) {
    err_ = std::move(err);
    return {0, err_};
  }

  std::shared_ptr<BufferedReader> in_;
  bool done_ = false;
  base::Error err_;
};

// Exactly `length` bytes.
class LengthBody : public BodyReader {
 public:
  LengthBody(std::shared_ptr<BufferedReader> in, std::uint64_t length)
      : BodyReader(std::move(in)), remaining_(length) {
    done_ = length == 0;
  }
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Error AppendRest(std::string& out) override;
  // Starts over as a new body of `length` bytes from `in`, so that a server
  // reuses the reader for its next request; only for a reader nobody else
  // holds.
  void Restart(std::shared_ptr<BufferedReader> in, std::uint64_t length) {
    in_ = std::move(in);
    remaining_ = length;
    done_ = length == 0;
    err_ = {};
  }

 private:
  std::uint64_t remaining_;
};

// The decoded data of a chunked body. Chunk extensions and trailer fields
// are checked for syntax and then dropped: trailers are not merged into the
// request's headers, which were handed out before they arrived. A trailer
// field that belongs in a header section only (http1::IsHeaderOnlyField)
// fails the body.
class ChunkedBody : public BodyReader {
 public:
  // `maxBody` limits the decoded data, `maxLine` each chunk-size line and the
  // trailer block (0: no limit).
  ChunkedBody(std::shared_ptr<BufferedReader> in, std::size_t maxBody, std::size_t maxLine)
      : BodyReader(std::move(in)), maxBody_(maxBody), maxLine_(maxLine) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Error AppendRest(std::string& out) override;

 private:
  base::Error nextChunk();
  base::Error readTrailers();

  std::size_t maxBody_;
  std::size_t maxLine_;
  std::uint64_t remaining_ = 0;  // of the current chunk
  std::uint64_t total_ = 0;
  bool inChunk_ = false;  // a chunk's data (and its CR LF) is not yet read
  std::string spill_;
};

}  // namespace http::internal
