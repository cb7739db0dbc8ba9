#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/host/response.h"

namespace host {

// A request for a plugin.
struct Request {
  std::string Method = "GET";  // any token: the plugin decides what it means
  std::string Target = "/";    // origin form: path and query, "/kv/a?x=1"
  // Sent in this order after the fields the host adds ("Host: plugin" unless
  // given, "X-Request-Id"). "Content-Length" and "Transfer-Encoding" come
  // from the body and may not be given.
  Fields Headers;
  std::string Body;
  // When set, the body is read from this stream as the plugin takes it, a
  // piece at a time, and sent in chunked coding; `Body` must then be empty.
  std::shared_ptr<base::InputStream> BodyStream;
  // The caller's budget for the answer, counted from Send: the request's
  // deadline (see Plugin::Receive). 0 or less: PluginOptions::RequestTimeout.
  std::chrono::milliseconds Timeout{0};
  // The length of the BodyStream when it is known (a regular file): sent
  // as "Content-Length" instead of chunked. Exactly that many bytes are
  // read from the stream; one that ends sooner fails the request and stops
  // the plugin, which would wait for the rest.
  std::optional<std::uint64_t> BodyLength{};

  // The answer's body handed on as it arrives instead of kept in
  // Response::Body (which stays empty; Limits.MaxBodyBytes does not apply):
  // OnAnswerHead, when set, gets the answer's head (status, fields, interim
  // answers) once it is in, then OnAnswerBytes each piece of the decoded
  // body. They are called from inside whichever call of the Plugin reads
  // the bytes (Send, Receive, Pump, ...), never after the request's
  // deadline has passed; they must not call the Plugin themselves. An
  // error from either gives the answer up: the
  // rest is read and dropped, and Receive returns that error. Receive
  // returns once the answer has ended, with its Trailers.
  std::function<base::Error(const Response& head)> OnAnswerHead{};
  std::function<base::Error(std::string_view bytes)> OnAnswerBytes{};
  // The answer's body read as a stream: Receive returns as soon as the head
  // is in, with Response::BodyStream to read the body from (see
  // AnswerStream). The Plugin reads at most a few hundred KiB of the body
  // ahead of the caller. Not together with OnAnswerBytes.
  bool StreamAnswer = false;
};

// The head of `request` as it goes on the wire, with `id` as its
// "X-Request-Id" (a given X-Request-Id field wins and `id` is not used):
//
//   PUT /kv/a HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: 7f3a-1\r\nContent-Length: 2\r\n\r\n
//
// A Timeout above 0 adds "Vesh-Timeout: <milliseconds>" after the
// X-Request-Id: the whole budget here; Plugin sends what is left of it when
// the head goes out. "Content-Length" is sent for a body in memory that is
// not empty and for POST, PUT and PATCH; a BodyStream is sent with
// "Transfer-Encoding: chunked". Fails, with nothing written anywhere, on a
// method that is not a token, a target that is empty or holds a blank or
// control byte, a field name that is not a token, a field value with CR, LF
// or another control byte, a given Content-Length, Transfer-Encoding or
// Vesh-Timeout field, both a body and a body stream, a BodyLength without
// a BodyStream, or both StreamAnswer and OnAnswerBytes.
base::Result<std::string> EncodeRequestHead(const Request& request, std::string_view id);

// The X-Request-Id that `request` will carry: its own field when it has one,
// else `id`.
std::string_view RequestId(const Request& request, std::string_view id);

}  // namespace host
