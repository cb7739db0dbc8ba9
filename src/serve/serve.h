#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "vesh/base/error.h"
#include "vesh/protocol/http/server_http.h"

namespace serve {

// The serving loop for plugins that answer requests, built on serverHTTP.
//
//   auto [out, err] = serve::ProtectStdout();  // stdout_guard.h, before anything prints
//   ... handle err, load the configuration, set up the logger ...
//   protocol::Route echo{"/echo/{id}", handleEcho};
//   serve::ServeOptions options;
//   options.healthRoute = true;
//   base::Error err = serve::ServeStdio({&echo}, out, options);  // serve_stdio.h
//
// Every response leaves with a "Content-Length", so one stream carries any
// number of request/response pairs, and with "X-Request-Id" holding the
// request's transaction identifier.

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
//   random identifier (NewRequestID) when it has none; the response gets the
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
// request, 431 or 413 past a limit (told apart by the error's kind). The
// stream position is unknown then, so serving on would misread the rest.
// Returns that request error. Returns the error of SendResponse when a
// response cannot be written (the peer is gone).
//
// SIGTERM (with stopOnSigterm) sets a flag that is checked before each
// request, so the request being handled is answered first. Serve installs the
// handler (without SA_RESTART) for its own duration. A read that is blocked
// waiting for bytes wakes up only when the input is a StopAwareFdInput; it then
// ends the loop without an answer, also inside a request whose bytes are still
// arriving. Other input streams are read until they deliver. One Serve with
// stopOnSigterm at a time per process.
base::Error Serve(http::serverHTTP& server, const ServeOptions& options);

}  // namespace serve
