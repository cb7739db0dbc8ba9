#include "vesh/serve/body.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "vesh/base/stream.h"
#include "vesh/base/utf8.h"

namespace serve {
namespace {

base::Error tooLarge(std::size_t maxBytes) {
  return base::Error("serve: body over " + std::to_string(maxBytes) + " bytes",
                     base::ErrorKind::kBodyTooLarge);
}

// Where `text` stops being UTF-8; its size when it is UTF-8 throughout.
std::size_t firstBadByte(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = base::ValidUtf8Length(text.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return i;
}

// A body that arrives while it is read (none does today) is read only up to
// one byte past the limit, so that a long one costs no more memory than that.
base::Error readBounded(base::InputStream& in, std::size_t maxBytes, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    const std::size_t room = maxBytes - std::min(maxBytes, out.size());
    const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    auto [n, err] = in.Read(std::span<char>(buf, want));
    out.append(buf, n);
    if (out.size() > maxBytes) return tooLarge(maxBytes);
    if (err) return err.IsEndOfInput() ? base::Error() : err;
  }
}

}  // namespace

base::Result<std::string> BodyBytes(protocol::Request& req, std::size_t maxBytes) {
  base::Result<std::string> out;
  if (!req.Body) return out;
  if (req.Body->InMemory()) {
    // Taken whole, without a copy: the limit is checked on what is there.
    out = base::ReadAll(*req.Body);
    if (!out.err && out.value.size() > maxBytes) out.err = tooLarge(maxBytes);
  } else {
    out.err = readBounded(*req.Body, maxBytes, out.value);
  }
  if (out.err) out.value.clear();
  return out;
}

base::Result<std::string> BodyText(protocol::Request& req, std::size_t maxBytes) {
  base::Result<std::string> out = BodyBytes(req, maxBytes);
  if (out.err) return out;
  if (const std::size_t bad = firstBadByte(out.value); bad != out.value.size()) {
    return {{},
            base::Error("serve: body is not UTF-8 (byte " + std::to_string(bad) + ")",
                        base::ErrorKind::kMalformed)};
  }
  return out;
}

}  // namespace serve
