#include "vesh/serve/internal/request_body.h"

#include <memory>
#include <string>
#include <utility>

#include "vesh/base/stream.h"
#include "vesh/protocol/http/request_reader.h"

namespace serve::internal {

base::Result<std::size_t> BufferBody(protocol::Request& req) {
  std::shared_ptr<base::StringInputStream> none;
  return BufferBody(req, none);
}

base::Result<std::size_t> BufferBody(protocol::Request& req,
                                     std::shared_ptr<base::StringInputStream>& spare) {
  std::string body;
  if (req.Body) {
    // Read once into one block, handed on without another copy.
    auto read = http::ReadBody(*req.Body);
    if (read.err) return {0, std::move(read.err)};
    body = std::move(read.value);
  }
  const std::size_t size = body.size();
  if (spare && spare.use_count() == 1) {
    *spare = base::StringInputStream(std::move(body));
    req.Body = std::move(spare);
  } else {
    req.Body = std::make_shared<base::StringInputStream>(std::move(body));
  }
  return {size, {}};
}

base::Error DrainBody(base::InputStream& body, std::size_t maxBytes) {
  char buf[16 * 1024];
  std::size_t read = 0;
  for (;;) {
    auto [n, err] = body.Read(buf);
    read += n;
    if (read > maxBytes) {
      return base::Error("serve: request body to skip is longer than MaxDrainBytes (" +
                             std::to_string(maxBytes) + ")",
                         base::ErrorKind::kBodyTooLarge);
    }
    if (err.IsEndOfInput()) return {};
    if (err) return err;
  }
}

}  // namespace serve::internal
