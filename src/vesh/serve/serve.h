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
  // When true, every request answered gets one INFO entry in the process
  // log: method, target, status, body bytes in and out, microseconds and
  // transaction identifier (access_log.h). Declared ahead of the loop's
  // rework: Serve does not act on it yet.
  bool AccessLog = false;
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
// Every request: its "X-Request-Id" becomes its TransactionID, or a fresh
// random identifier (NewRequestID) when it has none, and the response gets
// the same TransactionID whatever the handler put there. Its body is read
// completely (so the next request starts in the right place) and handed to
// the handler in memory, never absent.
//
// Every response: its body is read into memory and sent with
// "Content-Length" (any differently spelt Content-Length or
// Transfer-Encoding header of the handler is dropped: it would contradict
// the framing); a 204 or 304 response is sent without its body. The
// handler's header keys count in any letter case and keep their spelling:
// its "content-type" stops type sniffing, its "x-request-id" is replaced.
// Answers of 400 and above are in the error form (Response::SetError). A
// response after which the loop ends says "Connection: close".
//
// Per request:
//
// | condition                      | what the loop does          | what is answered     | goes on |
// |--------------------------------|-----------------------------|----------------------|---------|
// | "Expect: 100-continue" on an   | sends "100 Continue", then  | -                    | -       |
// |   HTTP/1.1 request with a body |   reads the body; the rows  |                      |         |
// |                                |   below decide the rest     |                      |         |
// | another "Expect" on an         | -                           | 417                  | yes     |
// |   HTTP/1.1 request (HTTP/1.0   |                             |                      |         |
// |   ones are ignored), no body   |                             |                      |         |
// |   may follow                   |                             |                      |         |
// | ... a body may follow (the     | stops: it must not be read  | 417                  | no (1)  |
// |   client may send it after     |   as the next request       |                      |         |
// |   all)                         |                             |                      |         |
// | a route's template matches the | runs the first such route's | its response         | yes     |
// |   path and its methods hold    |   handler                   |                      |         |
// |   the request's                |                             |                      |         |
// | a HEAD that no route lists, on | runs the first such GET     | the GET's headers,   | yes     |
// |   the path of a GET route      |   route, whose handler sees |   Content-Length     |         |
// |                                |   the method "GET"          |   included; no body  |         |
// | the path matches, no route     | -                           | 204 with "Allow"     | yes     |
// |   takes the method: OPTIONS    |                             |                      |         |
// | ... any other method           | -                           | 405 with "Allow"     | yes     |
// | no route matches the path      | -                           | 404                  | yes     |
// | GET or HEAD /version           | runs the built-in, tried    | 200 with the report  | yes     |
// |   (VersionReport set) or       |   after all routes so that  |   or                 |         |
// |   /health (HealthRoute)        |   it never hides one        |   {"status":"ok"},   |         |
// |                                |                             |   "application/json" |         |
// | the handler returns an error   | -                           | 500                  | yes     |
// |   or no response, or its       |                             |                      |         |
// |   response's body fails to     |                             |                      |         |
// |   read                         |                             |                      |         |
// | the handler throws, or the     | logs an ERROR entry naming  | 500                  | yes     |
// |   body it returns throws while |   the exception             |                      |         |
// |   read                         |   ("Handler-Exception",     |                      |         |
// |                                |   with the transaction      |                      |         |
// |                                |   identifier)               |                      |         |
// | the handler's status is 1xx    | -                           | 500 (a status of 0   | yes     |
// |   (an interim status cannot    |                             |   goes out as 200)   |         |
// |   end an exchange), below 0, 1 |                             |                      |         |
// |   to 99 or above 999           |                             |                      |         |
// | the request asks to close      | -                           | as above             | no      |
// |   ("Connection: close", or     |                             |                      |         |
// |   HTTP/1.0 without             |                             |                      |         |
// |   "keep-alive"), or the        |                             |                      |         |
// |   handler's response does      |                             |                      |         |
// | SIGTERM came (StopOnSigterm)   | finishes the request        | as above             | no      |
// |   while a request was in hand  |                             |                      |         |
// | SIGTERM came before a request, | stops                       | nothing              | no      |
// |   or while a read of a         |                             |                      |         |
// |   StopAwareFdInput waited for  |                             |                      |         |
// |   bytes (also inside a         |                             |                      |         |
// |   request)                     |                             |                      |         |
// | the input ends between two     | stops                       | nothing              | no      |
// |   requests                     |                             |                      |         |
// | a malformed request (one cut   | stops: the stream position  | 400                  | no (1)  |
// |   short included)              |   is unknown, and serving   |                      |         |
// |                                |   on would misread the rest |                      |         |
// | a request past MaxHeaderBytes, | the same                    | 431 or 413 (told     | no (1)  |
// |   or MaxBodyBytes (by a        |                             |   apart by the       |         |
// |   declared length: unread,     |                             |   error's kind)      |         |
// |   before any "100 Continue")   |                             |                      |         |
// | a response cannot be written   | stops                       | -                    | no (2)  |
// |   (the peer is gone)           |                             |                      |         |
// | something throws outside a     | stops                       | -                    | no (3)  |
// |   handler                      |                             |                      |         |
//
// When the loop ends, Serve returns no error, except (1) the request's error
// (`serve: unsupported expectation "..."` for the 417), (2) the error of
// sending the response, or (3) "serve: stopped by <exception>": nothing
// thrown escapes.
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
