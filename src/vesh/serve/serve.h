#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "vesh/base/error.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// The serving loop for plugins that answer requests, built on serverHTTP.
// Most plugins start it through RunPlugin (plugin.h); ServeStdio
// (serve_stdio.h) serves the standard streams, Serve any server.
//
// Routes: a route's Path is a path template (http::Router's syntax),
// optionally after the methods it answers and one space:
//   protocol::Route get{"GET /kv/{key}", getValue};
//   protocol::Route put{"PUT,POST /kv/{key}", putValue};
//   protocol::Route any{"/echo/{id}", echo};  // every method
// Several routes may share a template with different methods.
//
// Every response leaves with a "Content-Length", so one stream carries any
// number of request/response pairs, and with "X-Request-Id" holding the
// request's transaction identifier.

// What the loop offers beyond the given routes.
struct ServeOptions {
  // Limits set on the server (serverHTTP::SetLimits) before serving: the
  // request line plus headers, and the body. A request past either one gets
  // 431 or 413 and ends the loop.
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::size_t MaxBodyBytes = 8 * 1024 * 1024;
  // When set, GET /version answers 200 with this text as "application/json"
  // (RunPlugin sets it to the plugin's own report).
  std::function<std::string()> VersionReport;
  // When true, GET /health answers 200 with {"status":"ok"}.
  bool HealthRoute = false;
  // When true, SIGTERM ends the loop after the response to the request in
  // hand (see Serve). The previous SIGTERM action is restored afterwards.
  bool StopOnSigterm = true;
};

// Serves requests from `server` until its input ends: ReceiveRequest, the
// route's handler, the response, again. `routes` (null entries skipped; the
// records must outlive the call) are checked first: a bad method list or
// template fails Serve before any request is read, with an error naming the
// route (`serve: invalid route template "/typo/{id"`). The server's own
// routes (RegisterRoutes) are not used. Sets the options' limits on the
// server. Returns no error when the input ends between two requests, a stop
// was asked for, or a request asked to close.
//
// Per request:
// - "X-Request-Id" of the request becomes its TransactionID, or a fresh
//   random identifier (NewRequestID) when it has none; the response gets the
//   same TransactionID whatever the handler put there;
// - "Expect: 100-continue" on an HTTP/1.1 request with a body is answered
//   "100 Continue" before the body is read (a body over MaxBodyBytes by its
//   declared length gets the final 413 instead, unread); any other
//   expectation gets 417;
// - the request's body is read completely (so the next request starts in the
//   right place) and handed to the handler in memory, never absent;
// - the first route whose template matches the path and whose methods hold
//   the request's answers it. A HEAD no route lists goes to the first GET
//   route, whose handler sees the method "GET" and whose response goes out
//   with a GET's headers, Content-Length included, and no body. When the
//   path matches but no route takes the method: OPTIONS gets 204 with
//   "Allow", any other method 405 with "Allow" in the error form. A path no
//   route matches gets 404. The built-ins (/version, /health) answer GET and
//   HEAD after all routes, so they never hide a route;
// - a handler error, a missing response, a body that fails to read, and
//   anything a handler throws (or the body it returns throws while read)
//   give 500 in the error form (Response::SetError); a throw is also logged
//   as an ERROR entry naming the exception ("Handler-Exception", with the
//   request's transaction identifier);
// - the response's body is read into memory and sent with "Content-Length"
//   (any differently spelt Content-Length or Transfer-Encoding header of the
//   handler is dropped: it would contradict the framing). The handler's
//   header keys count in any letter case and keep their spelling: its
//   "content-type" stops type sniffing, its "x-request-id" is replaced. A 1xx
//   status from a handler is answered 500, because an interim status cannot
//   end an exchange, and so is a status that does not fit the status line
//   (below 0, 1 to 99, above 999; 0 goes out as 200); a 204 or 304 response
//   is sent without its body.
//
// A response after which the loop ends says "Connection: close": the answer
// to a request that asked to close ("Connection: close", or HTTP/1.0 without
// "keep-alive"), to a handler's own "Connection: close", to a request in hand
// when SIGTERM came, and the final answers below.
//
// Ends, after answering, on a request it cannot read: 400 for a malformed
// request, 431 or 413 past a limit (told apart by the error's kind), 417 for
// an unmet expectation whose body may follow. The stream position is unknown
// then, so serving on would misread the rest. Returns that request error.
// Returns the error of sending a response when it cannot be written (the peer
// is gone). Nothing thrown escapes: a throw outside a handler ends the loop
// with "serve: stopped by <exception>".
//
// SIGTERM (with StopOnSigterm) sets a flag that is checked before each
// request, so the request being handled is answered first. Serve installs the
// handler (without SA_RESTART) for its own duration. A read that is blocked
// waiting for bytes wakes up only when the input is a StopAwareFdInput; it then
// ends the loop without an answer, also inside a request whose bytes are still
// arriving. Other input streams are read until they deliver. One Serve with
// StopOnSigterm at a time per process.
base::Error Serve(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                  const ServeOptions& options);

}  // namespace serve
