#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include <zlib.h>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/runtime/logger/internal/rotated_files.h"

namespace logger::internal {
namespace {

// Small enough for the allocator to recycle (past 128 KiB glibc maps and
// unmaps each block), large enough that reads and writes stay few.
constexpr std::size_t kChunk = 64 * 1024;
// 15 bits of window plus 16 asks zlib for a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;

// Owns a deflate stream so that every way out releases it.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Feeds the pending input through deflate with `flush`, writing every output
// block to `outFd`.
base::Error drain(z_stream& z, int flush, int outFd, std::span<unsigned char> out) {
  int rc;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return base::Errorf("deflate failed");
    const std::string_view block(reinterpret_cast<const char*>(out.data()),
                                 out.size() - z.avail_out);
    if (auto err = base::WriteAll(outFd, block, "write").err) return err;
  } while (z.avail_out == 0 && rc != Z_STREAM_END);
  return {};
}

}  // namespace

base::Error gzipFd(int inFd, int outFd, const std::stop_token& stop) {
  Deflater deflater;
  if (!deflater.ok()) return base::Errorf("deflate init failed");
  z_stream& z = deflater.stream();
  // Not zeroed: a small rotated file would pay for clearing both chunks whole.
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  for (;;) {
    if (stop.stop_requested()) return base::Errorf("compression stopped");
    const ssize_t n = ::read(inFd, in.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", errno);
    }
    z.next_in = in.get();
    z.avail_in = static_cast<uInt>(n);
    if (auto err = drain(z, n == 0 ? Z_FINISH : Z_NO_FLUSH, outFd, {out.get(), kChunk})) return err;
    if (n == 0) return {};
  }
}

}  // namespace logger::internal
