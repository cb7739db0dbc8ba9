#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace serve::internal {

// Reads the request's body into memory now, so that the next request starts
// where this one ends whatever the handler does with it, and puts it in
// req.Body (never absent afterwards). Returns its size, or the body's read
// error unchanged.
base::Result<std::size_t> BufferBody(protocol::Request& req);
// BufferBody with the body in `spare`, a stream kept from an earlier
// request, when nobody else holds it.
base::Result<std::size_t> BufferBody(protocol::Request& req,
                                     std::shared_ptr<base::StringInputStream>& spare);

// Reads the rest of a body the loop refuses and drops it, so that the next
// request is read from where it starts. Fails with the body's read error
// unchanged (the input ending inside it: UnexpectedEnd()), or, once more
// than `maxBytes` were read, "serve: request body to skip is longer than
// MaxDrainBytes (<n>)" (kind kBodyTooLarge).
base::Error DrainBody(base::InputStream& body, std::size_t maxBytes);

// The error of DrainBody for a body longer than `maxBytes`.
base::Error DrainTooLong(std::size_t maxBytes);

// "serve: request body too large (over <limit> bytes)", kind kBodyTooLarge.
base::Error BodyOverLimit(std::size_t limit);

// A request's body as the handler of a streaming route reads it
// (RouteOptions::StreamBody): each Read passes on what the request's framed
// body gives, as it arrives. It is the handler's until Detach; the loop
// keeps the framed body for what is left.
class StreamedBody : public base::InputStream {
 public:
  // `body`: the request's framed body, null for none. `req`: the request, for
  // the error of a read cut short by its stop token; null: none. `limit`: the most bytes
  // a read may hand out (0: no limit); the read that finds more fails with
  // BodyOverLimit(limit), for good. `sendContinue`, when set, is called once,
  // before the first read of a byte, and its error fails that read and every
  // later one.
  StreamedBody(std::shared_ptr<base::InputStream> body, const protocol::Request* req,
               std::size_t limit, std::function<base::Error()> sendContinue);
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // Fails with the framed body's error unchanged, the limit's error,
  // serve::StopError for the reason of the request's stop once its token is
  // requested (a read that waited wakes then, see StopAwareFdInput), or,
  // after Detach, "serve: request body read after its handler returned".
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Error Failure() const override { return detached_ ? detachedError() : err_; }

  // Ends the handler's hold: every later read fails, and the framed body is
  // no longer touched from here. Call when the handler has returned.
  void Detach() { detached_ = true; }
  // How many bytes reads handed out.
  std::uint64_t BytesRead() const { return read_; }
  // Whether a read met the body's end.
  bool AtEnd() const { return atEnd_; }
  // Whether sendContinue was called (or there was none to call).
  bool Continued() const { return !sendContinue_; }
  // Calls sendContinue now if it is still due: an answer that will read the
  // body after its head went out needs the interim answer before its head.
  base::Error Continue();
  // Whether a read failed on the limit (the framed body is intact).
  bool OverLimit() const { return overLimit_; }

 private:
  static base::Error detachedError();

  std::shared_ptr<base::InputStream> body_;
  const protocol::Request* req_;
  std::size_t limit_;
  std::function<base::Error()> sendContinue_;
  std::uint64_t read_ = 0;
  bool atEnd_ = false;
  bool overLimit_ = false;
  bool detached_ = false;
  base::Error err_;
};

}  // namespace serve::internal
