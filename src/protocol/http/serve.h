#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace http {

// A serving loop for plugins that answer requests, built on serverHTTP.
//
//   auto [out, err] = http::ProtectStdout();   // before anything prints
//   ... handle err, load the configuration, set up the logger ...
//   protocol::Route echo{"/echo/{id}", handleEcho};
//   http::ServeOptions options;
//   options.healthRoute = true;
//   base::Error err = http::ServeStdio({&echo}, out, options);
//
// Every response leaves with a "Content-Length", so one stream carries any
// number of request/response pairs, and with "X-Request-Id" holding the
// request's transaction identifier.

// Standard output moved out of the way of stray prints.
//
// While the guard lives, descriptor 1 refers to standard error, so printf,
// std::cout or write(1, ...) from any code land in the log stream, and the real
// standard output is reachable only through Stream(). Destroying the guard
// flushes the C and C++ standard output buffers (their bytes still go to
// standard error) and puts the real standard output back on descriptor 1.
// Not copyable; movable. A default-constructed guard protects nothing.
class ProtectedStdout {
 public:
  ProtectedStdout() = default;
  ~ProtectedStdout();
  ProtectedStdout(ProtectedStdout&& other) noexcept;
  ProtectedStdout& operator=(ProtectedStdout&& other) noexcept;
  ProtectedStdout(const ProtectedStdout&) = delete;
  ProtectedStdout& operator=(const ProtectedStdout&) = delete;

  // The real standard output, unbuffered; absent when the guard is empty. It
  // owns a private descriptor (closed on exec) and stays usable after the
  // guard is gone.
  std::shared_ptr<base::OutputStream> Stream() const { return stream_; }

 private:
  friend base::Result<ProtectedStdout> ProtectStdout();
  void restore();

  std::shared_ptr<base::OutputStream> stream_;
  int fd_ = -1;  // the stream's descriptor, owned by the stream
};

// Moves standard output aside (see ProtectedStdout). Flushes the C and C++
// standard output buffers first, so what was printed before still reaches
// the real standard output. Fails with the text of the failed dup/dup2 call
// (for example when descriptor 1 or 2 is closed); nothing changed then.
base::Result<ProtectedStdout> ProtectStdout();

// What the loop offers beyond the registered routes.
struct ServeOptions {
  // Limits set on the server (serverHTTP::SetLimits) before serving: the
  // request line plus headers, and the body. A request past either one gets
  // 431 or 413 and ends the loop.
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 8 * 1024 * 1024;
  // When set, the path /version answers 200 with this text as
  // "application/json" (meant for app::WriteVersion's report).
  std::function<std::string()> versionReport;
  // When true, the path /health answers 200 with {"status":"ok"}.
  bool healthRoute = false;
  // When true, SIGTERM ends the loop after the response to the request in
  // hand (see Serve). The previous SIGTERM action is restored afterwards.
  bool stopOnSigterm = true;
};

// Serves requests from `server` until its input ends: ReceiveRequest, the
// matched route's handler, SendResponse, again. Sets the options' limits on
// the server. Returns no error when the input ends between two requests or a
// stop was asked for.
//
// Per request:
// - the request's body is read completely first (so the next request starts
//   in the right place) and handed to the handler in memory, never absent;
// - "X-Request-Id" of the request becomes its TransactionID, or a fresh
//   random identifier (32 hex digits) when it has none; the response gets the
//   same TransactionID whatever the handler put there;
// - a path without a route gets 404 (unless it is an enabled built-in: the
//   built-ins never hide a registered route), a handler error, a missing
//   response or a body that fails to read 500, all through
//   Response::SetError, whose error-code header holds the error's text;
// - the response's body is read into memory and sent with "Content-Length"
//   (any differently spelt Content-Length or Transfer-Encoding header of the
//   handler is dropped: it would contradict the framing). A 1xx status from a
//   handler is answered 500, because an interim status cannot end an exchange,
//   and so is a status that does not fit the status line (below 0, 1 to 99,
//   above 999; 0 goes out as 200); a 204 or 304 response is sent without its
//   body.
// Requests carry no method: a route, and a built-in, answers every method.
//
// Ends, after answering, on a request it cannot read: 400 for a malformed
// request, 431 or 413 past a limit. The stream position is unknown then, so
// serving on would misread the rest. Returns that request error. Returns the
// error of SendResponse when a response cannot be written (the peer is gone).
//
// SIGTERM (with stopOnSigterm) sets a flag that is checked before each
// request, so the request being handled is answered first. Serve installs the
// handler (without SA_RESTART) for its own duration. A read that is blocked
// waiting for bytes wakes up only when the input is a StopAwareFdInput; it then
// ends the loop without an answer, also inside a request whose bytes are still
// arriving. Other input streams are read until they deliver. One Serve with
// stopOnSigterm at a time per process.
base::Error Serve(serverHTTP& server, const ServeOptions& options);

// An input stream over a descriptor (not owned) that stops waiting when a
// SIGTERM caught by Serve arrives: a read that finds no bytes ready returns
// EndOfInput() once the signal has come, which Serve takes as a stop. Bytes
// that are ready are always read first. Interrupted calls are retried. Read
// errors come back as "read: <strerror text>". `beforeRead`, when set, runs
// before every read from the descriptor.
class StopAwareFdInput : public base::InputStream {
 public:
  explicit StopAwareFdInput(int fd, std::function<void()> beforeRead = {})
      : fd_(fd), beforeRead_(std::move(beforeRead)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  std::function<void()> beforeRead_;
};

// Serves on standard input and the protected standard output: builds a
// serverHTTP over a StopAwareFdInput on descriptor 0 and out.Stream(),
// registers `routes` (the records must outlive the call) and runs Serve.
// Responses to pipelined requests are collected and written together (up to
// 64 KiB at a time) before the loop reads more input, so none waits while the
// loop waits for the host. Returns Serve's error, else the error of writing
// the last held responses. Fails with "http: standard output is not
// protected" for an empty guard. A host that closes its end early raises
// SIGPIPE at the next write: ignore SIGPIPE (the example does) to get the
// write error instead.
base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options);
inline base::Error ServeStdio(std::initializer_list<protocol::Route*> routes,
                              const ProtectedStdout& out, const ServeOptions& options) {
  return ServeStdio(std::span<protocol::Route* const>(routes.begin(), routes.size()), out, options);
}

// A fresh random transaction identifier: 16 random bytes as 32 lower-case
// hex digits.
std::string NewRequestID();

}  // namespace http
