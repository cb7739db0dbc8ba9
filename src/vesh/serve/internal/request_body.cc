/*
 * Gives a handler its request body either whole or as it arrives, and skips a body the loop
 * refuses. BufferBody reads everything up front and leaves an in-memory stream in req.Body.
 * StreamedBody forwards each Read to the framed body, counts the bytes against a limit and keeps
 * the first failure in err_, so that later reads repeat it. DrainBody reads and drops what is left
 * under a cap of its own.
 */
#include "vesh/serve/internal/request_body.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "vesh/base/stream.h"
#include "vesh/serve/lifecycle.h"

namespace serve::internal {

base::Result<std::size_t> BufferBody(protocol::Request& req) {
  std::shared_ptr<base::StringInputStream> none;
  return BufferBody(req, none);
}

base::Result<std::size_t> BufferBody(protocol::Request& req,
                                     std::shared_ptr<base::StringInputStream>& spare) {
  std::string body;
  // Read once into one block, handed on without another copy.
  if (req.Body) {
    if (base::Error err = req.Body->AppendRest(body)) return {0, std::move(err)};
  }
  const std::size_t size = body.size();
  // A count of 1 means that no one still reads the stream, so its content may be replaced. The
  // move leaves `spare` null: the caller has to put a stream back before the next request can
  // reuse one.
  if (spare && spare.use_count() == 1) {
    *spare = base::StringInputStream(std::move(body));
    req.Body = std::move(spare);
  } else {
    req.Body = std::make_shared<base::StringInputStream>(std::move(body));
  }
  return {size, {}};
}

base::Error DrainTooLong(std::size_t maxBytes) {
  return base::Error(
      "serve: request body to skip is longer than MaxDrainBytes (" + std::to_string(maxBytes) + ")",
      base::ErrorKind::kBodyTooLarge);
}

base::Error DrainBody(base::InputStream& body, std::size_t maxBytes) {
  char buf[16 * 1024];
  std::size_t read = 0;
  for (;;) {
    auto [n, err] = body.Read(buf);
    read += n;
    // Checked before the end of input, so a read that both passes the cap and ends the body still
    // fails; exactly maxBytes passes.
    if (read > maxBytes) {
      return DrainTooLong(maxBytes);
    }
    if (err.IsEndOfInput()) return {};
    if (err) return err;
  }
}

base::Error BodyOverLimit(std::size_t limit) {
  return base::Error("serve: request body too large (over " + std::to_string(limit) + " bytes)",
                     base::ErrorKind::kBodyTooLarge);
}

StreamedBody::StreamedBody(std::shared_ptr<base::InputStream> body, const protocol::Request* req,
                           std::size_t limit, std::function<base::Error()> sendContinue)
    : body_(std::move(body)), req_(req), limit_(limit), sendContinue_(std::move(sendContinue)) {
  atEnd_ = body_ == nullptr;
}

base::Error StreamedBody::Continue() {
  if (err_ || !sendContinue_) return err_;
  // Emptied before the call, so it runs at most once and Continued() is true even when it fails.
  const auto send = std::exchange(sendContinue_, nullptr);
  err_ = send();
  return err_;
}

base::Result<std::size_t> StreamedBody::Read(std::span<char> buf) {
  if (detached_) return {0, detachedError()};
  if (err_) return {0, err_};
  // Before Continue(), so an empty read does not ask the client for the body.
  if (buf.empty()) return {};
  if (atEnd_) return {0, base::EndOfInput()};
  // The client waits for "100 Continue" before it sends the body: only a
  // handler that reads it asks for it.
  if (base::Error err = Continue()) return {0, std::move(err)};
  // One byte past the limit is enough to know it was passed.
  if (limit_ != 0) buf = buf.first(std::min<std::uint64_t>(buf.size(), limit_ - read_ + 1));
  // With a limit of 10 and read_ at 8, at most 3 bytes are asked for; getting all 3 makes 11 and
  // fails, and read_ stays 8.
  auto [n, err] = body_->Read(buf);
  if (limit_ != 0 && read_ + n > limit_) {
    overLimit_ = true;
    err_ = BodyOverLimit(limit_);
    return {0, err_};
  }
  read_ += n;
  // A normal end goes into atEnd_, not err_, so Failure() stays clear after a complete body.
  if (err.IsEndOfInput()) {
    atEnd_ = true;
  } else if (err) {
    // Whatever the read met, a stop is why it ended.
    if (req_ != nullptr && req_->Stop.stop_requested()) err = StopError(WhyStopped(*req_));
    err_ = err;
  }
  return {n, std::move(err)};
}

base::Error StreamedBody::detachedError() {
  return base::Error("serve: request body read after its handler returned");
}

}  // namespace serve::internal
