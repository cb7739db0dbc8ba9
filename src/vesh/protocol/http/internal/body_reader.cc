/*
 * Turns the bytes of a buffered reader into body data, either a counted run or decoded chunks.
 * Read hands out at most what is left of the length or the current chunk, while AppendRest drains
 * the rest into a string; both count down the same `remaining_`, so a body begun with one can be
 * finished with the other. For chunks, nextChunk loads `remaining_` from a size line, and a size
 * of zero leads to readTrailers, which sets `done_`.
 */
#include "vesh/protocol/http/internal/body_reader.h"

#include <algorithm>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/http1/http1.h"
#include "vesh/protocol/http/internal/syntax.h"

namespace http::internal {
namespace {

// A plain end of input would look like the normal end of the body to a caller, so a cut-off
// message gets a different error.
base::Error endInside(base::Error err) {
  return err.IsEndOfInput() ? base::UnexpectedEnd() : std::move(err);
}

base::Error lineError(base::Error err) {
  if (err.kind() == base::ErrorKind::kTooLarge) {
    return base::Error("http: request body too large: chunk line or trailer block",
                       base::ErrorKind::kBodyTooLarge);
  }
  return endInside(std::move(err));
}

// "1a;name=value" gives 26; the extensions are only checked.
base::Result<std::uint64_t> chunkSizeOf(std::string_view content) {
  const http1::ChunkLine chunk = http1::ParseChunkLine(content);
  switch (chunk.fault) {
    case http1::ChunkFault::kNone: return {chunk.size, {}};
    case http1::ChunkFault::kSizeTooLarge:
      return {0, base::Errorf("http: chunk size too large %q", {content})};
    case http1::ChunkFault::kBadSize:
    case http1::ChunkFault::kBadExtension: break;
  }
  return {0, base::Errorf("http: malformed chunk size %q", {content})};
}

// Moves `remaining` bytes of `in` onto the end of `out`, counting them off.
base::Error appendBytes(BufferedReader& in, std::uint64_t& remaining, std::string& out) {
  // Bounds what a claimed size alone makes us allocate; zeroed just before
  // it is read into, while it is still in the cache.
  constexpr std::uint64_t kStep = 256 * 1024;
  while (remaining > 0) {
    // Read-ahead bytes come first in stream order; only when none are left does the loop read
    // straight into the string.
    const std::size_t buffered = in.AppendBuffered(out, std::min(remaining, kStep));
    remaining -= buffered;
    if (buffered > 0) continue;
    const std::size_t have = out.size();
    const auto want = static_cast<std::size_t>(std::min(remaining, kStep));
    out.resize(have + want);
    auto [n, err] = in.Read(std::span<char>(out.data() + have, want));
    // Drops the part of the block a short read left unfilled, so no padding zeros stay in the
    // body.
    out.resize(have + n);
    if (n == 0) return endInside(std::move(err));
    remaining -= n;
  }
  return {};
}

}  // namespace

base::Result<std::size_t> LengthBody::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {};
  if (done_) return {0, base::EndOfInput()};
  // Bytes past the body belong to the next request: with 10 left and a 4096-byte `buf`, at most 10
  // are asked for.
  auto [n, err] = in_->Read(buf.first(std::min<std::uint64_t>(buf.size(), remaining_)));
  if (n == 0) return fail(endInside(std::move(err)));
  remaining_ -= n;
  // Set with the last byte, so Finished() holds without a further Read; a chunked body still has
  // its zero chunk and trailers to read.
  done_ = remaining_ == 0;
  return {n, {}};
}

base::Result<std::size_t> ChunkedBody::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {};
  if (done_) return {0, base::EndOfInput()};
  // Zero means that no chunk has been opened yet or that the current one is used up.
  if (remaining_ == 0) {
    if (base::Error err = nextChunk()) return fail(std::move(err));
    if (done_) return {0, base::EndOfInput()};
  }
  auto [n, err] = in_->Read(buf.first(std::min<std::uint64_t>(buf.size(), remaining_)));
  if (n == 0) return fail(endInside(std::move(err)));
  remaining_ -= n;
  return {n, {}};
}

base::Error LengthBody::AppendRest(std::string& out) {
  // A declared length is only a claim: past this the block grows with the
  // bytes that arrive.
  constexpr std::uint64_t kTrustedLength = 16 << 20;
  if (err_) return err_;
  out.reserve(out.size() + static_cast<std::size_t>(std::min(remaining_, kTrustedLength)));
  if (base::Error err = appendBytes(*in_, remaining_, out)) return fail(std::move(err)).err;
  done_ = true;
  return {};
}

base::Error ChunkedBody::AppendRest(std::string& out) {
  while (!err_ && !done_) {
    base::Error err = remaining_ == 0 ? nextChunk() : appendBytes(*in_, remaining_, out);
    if (err) fail(std::move(err));
  }
  return err_;
}

// Wire form: "1a;ext\r\n" <26 bytes> "\r\n" ... "0\r\n" trailers "\r\n".
base::Error ChunkedBody::nextChunk() {
  if (inChunk_) {
    // The limit of 2 just fits CR LF: extra bytes after the chunk's data fail as too long, and a
    // bare "\n" fails the comparison.
    auto [line, err] = in_->ReadLine(spill_, 2);
    if (err.kind() == base::ErrorKind::kTooLarge || (!err && line != "\r\n")) {
      return base::Error("http: malformed chunked encoding");
    }
    if (err) return endInside(std::move(err));
    inChunk_ = false;
  }
  auto [line, err] = in_->ReadLine(spill_, maxLine_);
  if (err) return lineError(std::move(err));
  std::string_view content;
  if (base::Error bad = stripLineEnd(line, content)) return bad;
  auto [size, bad] = chunkSizeOf(content);
  if (bad) return bad;
  // The last chunk has no data and so no closing CR LF, which is why this returns before
  // `inChunk_` is set.
  if (size == 0) return readTrailers();
  total_ += size;
  // Judged by the declared size, before the chunk's data is read: with a limit of 100, chunks of
  // 60 and 50 fail at the second size line.
  if (maxBody_ != 0 && total_ > maxBody_) {
    return base::Error("http: request body too large", base::ErrorKind::kBodyTooLarge);
  }
  remaining_ = size;
  // Stays set once the data is used up, so that the next call takes the closing CR LF first.
  inChunk_ = true;
  return {};
}

base::Error ChunkedBody::readTrailers() {
  std::size_t used = 0;
  std::string name;
  for (;;) {
    // ReadLine takes a limit of 0 as none, so a used-up allowance must fail here. With 100 allowed
    // and 60 used, the next line may have 40 bytes.
    if (maxLine_ != 0 && used >= maxLine_)
      return lineError(base::Error("", base::ErrorKind::kTooLarge));
    auto [line, err] = in_->ReadLine(spill_, maxLine_ == 0 ? 0 : maxLine_ - used);
    if (err) return lineError(std::move(err));
    used += line.size();
    std::string_view content, value;
    if (base::Error bad = stripLineEnd(line, content)) return bad;
    if (content.empty()) break;
    if (base::Error bad = parseField(content, name, value)) return bad;
    // Acting on such a field and dropping it would frame the rest of the
    // stream differently: the message is refused (vesh/http1/http1.h).
    if (http1::IsHeaderOnlyField(name)) {
      return base::Errorf("http: %s in a trailer (a header-only field)", {name});
    }
  }
  done_ = true;
  return {};
}

}  // namespace http::internal
