#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

// One of the loop's own error answers, as ServeOptions::RenderError gets it.
struct ErrorAnswer {
  // 400, 404, 405, 413, 417, 431, 499, 500, 503 or 504.
  protocol::ResponseStatus Status;
  // Why, as the error form would carry it in "Ostrevan-Plugin-Error-Code".
  const base::Error& Cause;
  // The request as far as it was read: for a request whose head could not
  // be read, only what came before the fault (Method and Path may be empty).
  const protocol::Request& Request;
};

// Who a plugin says it is in the handshake (see ServeOptions::Handshake).
struct HandshakeInfo {
  std::string Name;     // "kv-plugin"
  std::string Version;  // "1.0.0"
};

// What the loop offers beyond the given routes.
struct ServeOptions {
  // Limits set on the server (serverHTTP::SetLimits) before serving: the
  // request line plus headers, and the body (a route may set its own body
  // limit, Route::Options). A head past its limit gets 431 and ends the
  // loop; a body past its limit gets 413 (see the table at Serve).
  std::size_t MaxHeaderBytes = 64 * 1024;
  std::size_t MaxBodyBytes = 8 * 1024 * 1024;
  // A body the loop refuses (413, or any answer to a request it does not
  // run) is read and dropped so that serving goes on, when its declared
  // length is at most this many bytes (a chunked one until it passes them);
  // a longer one ends the loop. 0: none is read.
  std::size_t MaxDrainBytes = 8 * 1024 * 1024;
  // Deadlines: a request's "Vesh-Timeout: <milliseconds>" is cut to
  // MaxRequestTimeout (0: no maximum); a request without one gets
  // DefaultRequestTimeout (0: no deadline). Counted from when its head was
  // read (see lifecycle.h).
  std::chrono::milliseconds MaxRequestTimeout{0};
  std::chrono::milliseconds DefaultRequestTimeout{0};
  // After SIGTERM or SIGINT (StopOnSigterm): how long answering the request
  // in hand and writing what is held may take. Past it the process ends
  // with status 3 (ExitGraceExpired, plugin.h). 0: no bound.
  std::chrono::milliseconds ShutdownGrace{5000};
  // When set, renders the loop's own error answers (the loop's 400, 404,
  // 405, 413, 417, 431, 499, 500, 503 and 504, never a handler's own
  // response) in the plugin's body form. The loop keeps the status, adds
  // "Allow" to a 405 and frames the answer as any other; a null result or a
  // throw (logged) gives the error form (Response::SetError).
  std::function<std::shared_ptr<protocol::Response>(const ErrorAnswer&)> RenderError;
  // When set, GET /version answers 200 with this text as "application/json"
  // (RunPlugin sets it to the plugin's own report).
  std::function<std::string()> VersionReport;
  // When true, GET /health answers 200 with {"status":"ok"}.
  bool HealthRoute = false;
  // When set, the handshake, "OPTIONS *" with "Vesh-Protocol: 1" (or a
  // later version), is answered 200 with "Vesh-Protocol: 1" and a JSON
  // report as "application/json": this name and version, the library's
  // version, the loop's features and its limits (a limit of 0: none):
  //   {"protocol":1,"name":"kv-plugin","version":"1.0.0","library":"1.0.101",
  //    "features":["streaming-answers","streaming-requests","trailers",
  //    "deadlines","cancel"],"limits":{"maxHeaderBytes":65536,"maxBodyBytes":8388608,
  //    "maxDrainBytes":8388608,"maxRequestTimeoutMs":0,
  //    "defaultRequestTimeoutMs":0,"shutdownGraceMs":5000}}
  // "parallel" follows "cancel" when Workers is above 0. "maxBodyBytes" is
  // the largest body any route takes. RunPlugin sets it
  // from PluginInfo. Any other "OPTIONS *" goes to the routes (unset: all
  // do), which answer it 404 unless one takes it.
  std::optional<HandshakeInfo> Handshake;
  // When true, every request answered gets one INFO entry in the process
  // log: method, target, status, body bytes in and out, microseconds and
  // transaction identifier (access_log.h), the loop's own answers included.
  bool AccessLog = false;
  // When true, SIGTERM and SIGINT end the loop after the response to the
  // request in hand, whose stop token they request (see Serve). The previous
  // actions are restored afterwards.
  bool StopOnSigterm = true;
  // Threads that run handlers beside the loop's own (see "Workers" at
  // Serve). 0: every handler runs on the loop's thread, one at a time.
  std::size_t Workers = 0;
  // With workers: requests handed to workers and not yet answered, at most;
  // at this many the loop reads one more request and then stops reading
  // its input. 0: twice Workers.
  std::size_t MaxInFlight = 0;
  // With workers: bytes of finished answers that wait behind an earlier
  // unfinished one, at most; a worker whose answer would pass it waits
  // before it hands the answer over (one answer alone may pass it), and
  // meanwhile no worker starts a request but the oldest in hand.
  std::size_t MaxHeldBytes = 16 * 1024 * 1024;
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
// the handler in memory, never absent; except on a route with
// RouteOptions::StreamBody, see "Streamed request bodies" below.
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
// A response with Stream set (protocol::StreamedBody) is sent as it is
// produced instead, chunked or with its declared length, each part flushed
// at once behind the answers held before it, under the request's deadline
// and stop token. A failure after its head ends it with the error trailer
// when the request said "TE: trailers", and serving goes on; otherwise the
// answer is cut short, an ERROR entry ("Stream-Failed") is written and Serve
// returns the failure (RunPlugin: ExitFailure). HEAD gets the head alone;
// HTTP/1.0 the body buffered within MaxBodyBytes (past it, or failing: 500).
//
// Per request:
//
// | condition                      | what the loop does          | what is answered     | goes on |
// |--------------------------------|-----------------------------|----------------------|---------|
// | "Expect: 100-continue" on an   | sends "100 Continue", then  | -                    | -       |
// |   HTTP/1.1 request with a body |   reads the body; the rows  |                      |         |
// |   that it takes                |   below decide the rest     |                      |         |
// | another "Expect" on an         | skips the body (2)          | 417                  | yes     |
// |   HTTP/1.1 request (HTTP/1.0   |                             |                      |         |
// |   ones are ignored)            |                             |                      |         |
// | an invalid target (a bad "%"   | skips the body (2)          | 400                  | yes     |
// |   escape, no known form)       |                             |                      |         |
// | a malformed "Vesh-Timeout", or | skips the body (2)          | 400                  | yes     |
// |   several differing ones       |                             |                      |         |
// | a declared body over the       | answers before any "100     | 413                  | yes     |
// |   route's limit (Route::       |   Continue", then skips the |                      |         |
// |   Options) or MaxBodyBytes     |   body (2); a client that   |                      |         |
// |                                |   closes instead ends the   |                      |         |
// |                                |   loop without an error     |                      |         |
// | a chunked body over the        | reads it, drops it          | 413                  | yes     |
// |   route's limit, within the    |                             |                      |         |
// |   largest limit of any route   |                             |                      |         |
// | the deadline passed before the | -                           | 504                  | yes     |
// |   handler would start          |                             |                      |         |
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
// | "OPTIONS *" with               | answers by itself, before   | 200 with the         | yes     |
// |   "Vesh-Protocol: 1"           |   any route                 |   handshake report   |         |
// |   (Handshake set)              |                             |                      |         |
// | GET or HEAD /version           | runs the built-in, tried    | 200 with the report  | yes     |
// |   (VersionReport set) or       |   after all routes so that  |   or                 |         |
// |   /health (HealthRoute)        |   it never hides one        |   {"status":"ok"},   |         |
// |                                |                             |   "application/json" |         |
// | the handler returns an error   | -                           | 500; 504, 503 or 499 | yes     |
// |   or no response, or its       |                             |   for the kinds of   |         |
// |   response's body fails to     |                             |   StopError          |         |
// |   read                         |                             |   (lifecycle.h)      |         |
// | the handler answers after its  | logs a WARN entry           | its response         | yes     |
// |   deadline                     |                             |                      |         |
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
// | SIGTERM or SIGINT came         | requests the handler's stop | as above (503 from a | no      |
// |   (StopOnSigterm) while a      |   token, finishes the       |   handler that gives |         |
// |   request was in hand          |   request                   |   up)                |         |
// | SIGTERM or SIGINT came before  | stops                       | nothing              | no      |
// |   a request, or while a read   |                             |                      |         |
// |   of a StopAwareFdInput waited |                             |                      |         |
// |   for bytes (also inside a     |                             |                      |         |
// |   request)                     |                             |                      |         |
// | the input ends between two     | stops                       | nothing              | no      |
// |   requests                     |                             |                      |         |
// | a body to skip is longer than  | stops: reading it is not    | 413, or the row's    | no (1)  |
// |   MaxDrainBytes (declared, or  |   worth it                  |   own status         |         |
// |   chunked)                     |                             |                      |         |
// | a chunked body over the        | stops: the rest of it is    | 413                  | no (1)  |
// |   largest limit of any route   |   unread                    |                      |         |
// | a malformed request line or    | stops: the stream position  | 400                  | no (1)  |
// |   header line, a bad or        |   is unknown, and serving   |                      |         |
// |   conflicting Content-Length / |   on would misread the rest |                      |         |
// |   Transfer-Encoding, a bad     |                             |                      |         |
// |   chunk, a request cut short   |                             |                      |         |
// | a head past MaxHeaderBytes     | the same                    | 431                  | no (1)  |
// | a response cannot be written   | stops                       | -                    | no (3)  |
// |   (the peer is gone)           |                             |                      |         |
// | something throws outside a     | stops                       | -                    | no (4)  |
// |   handler                      |                             |                      |         |
//
// When the loop ends, Serve returns no error, except (1) the request's error
// (`serve: unsupported expectation "..."`, "http: request body too large",
// `malformed HTTP request "..."`), which RunPlugin ends with status
// ExitUnframed, (3) the error of sending the response, or (4) "serve:
// stopped by <exception>": nothing thrown escapes. (2) A skipped body is
// read by its framing and dropped, so that the next request is read where
// it starts, never from inside it. Every answer, the loop's own included,
// carries the request's "X-Request-Id" when its head had one (for a head
// that could not be read: when the field came before the fault).
//
// Workers (ServeOptions::Workers above 0): a request whose route allows it
// (RouteOptions::Mode: kParallel, or kSafeMethods for GET, HEAD and OPTIONS)
// is read with its body and handed to a worker, and the loop reads on. Every
// other request (a serial route, a built-in, the handshake, a refusal, a
// streamed body, "Expect", one that asks to close) waits until every earlier
// one has been answered, then runs on the loop's thread, and later ones wait
// for it. Answers leave strictly in request order: a finished answer waits
// for those before it, within MaxHeldBytes; a streamed answer is produced
// only once every earlier answer has left. With MaxInFlight requests in
// hand the loop reads one more (a cancel among them is served at once) and
// then no more input until one is answered. Each request
// has a stop token of its own, requested at its deadline, on SIGTERM or
// SIGINT (every request in hand: the workers drain within ShutdownGrace),
// when standard output goes away and when it is cancelled.
//
// Cancelling: "POST /.vesh/cancel" with "Vesh-Cancel: <X-Request-Id>" is
// answered by the loop itself, at once: a target that waits for a worker is
// answered 499 without running, a running one gets its stop token requested
// (its handler then answers as it sees fit; StopError gives 499). The
// cancel's own answer follows the target's, 200 with {"state":"queued"},
// "running", "done" (answered, or about to be; the loop remembers the last
// few) or "unknown". Routes under "/.vesh/" are the loop's: one given fails
// Serve at start.
//
// Streamed request bodies (RouteOptions::StreamBody): the handler's
// Request::Body reads the body as it arrives, decoded from the chunked
// coding, within the route's MaxBodyBytes (0: no limit); nothing of it is
// held beyond the read's own buffer.
//
// | condition                      | what the loop does          | what is answered     | goes on |
// |--------------------------------|-----------------------------|----------------------|---------|
// | "Expect: 100-continue"         | sends "100 Continue" on the | -                    | -       |
// |                                |   handler's first read      |                      |         |
// | ... and the handler returns    | sends the answer at once,   | its response, with   | no      |
// |   without a read               |   reads nothing more (the   |   "Connection: close"|         |
// |                                |   client may never send it) |                      |         |
// | a read passes MaxBodyBytes     | the read fails (kind        | 413                  | yes (2) |
// |   (chunked; a declared length  |   kBodyTooLarge) whatever   |                      |         |
// |   over it is refused first)    |   the handler answers       |                      |         |
// | the handler returns with part  | reads the rest and drops it | its response, once   | yes     |
// |   of the body unread           |   before the answer leaves  |   the body was read  |         |
// |                                |   (FullDuplex: after)       |   to its end         |         |
// | ... a rest over MaxDrainBytes  | stops: reading it is not    | its response, with   | no (1)  |
// |   (declared, or found while    |   worth it                  |   "Connection: close"|         |
// |   drained)                     |                             |                      |         |
// | the body breaks its framing or | stops                       | 400                  | no (1)  |
// |   is cut short                 |                             |                      |         |
// | the request's stop token is    | the waiting read fails with | its response, with   | no (1)  |
// |   requested while a read waits |   StopError (a              |   "Connection: close"|         |
// |   for bytes (StopAwareFdInput) |   StopAwareFdInput only)    |                      |         |
//
// Unless the route sets FullDuplex, no byte of the answer is written before
// the body was read to its end, so a host that writes a whole request before
// it reads the answer cannot block with the plugin. With FullDuplex the
// answer goes out first, and its body may read the request's stream while it
// is framed; otherwise the stream fails once the handler has returned ("serve:
// request body read after its handler returned"), and never reads the next
// request's bytes.
//
// Deadlines: a request's "Vesh-Timeout: <milliseconds>" (one decimal number
// up to 2^31-1) gives it Request::Deadline, counted from when its head was
// read (plus 10 ms unless it is 0, so that the caller's own deadline passes
// first) and cut to MaxRequestTimeout; DefaultRequestTimeout gives one to
// the others. Every request gets Request::Stop, requested when its deadline
// passes, on SIGTERM or SIGINT, and when standard output goes away
// (ServeStdio). A thread of the loop's, started with the first request that
// needs it and joined at the end, requests it; a request without a deadline
// costs it nothing. See lifecycle.h for the handler's side.
//
// SIGTERM and SIGINT (with StopOnSigterm) set a flag that is checked before
// each request, so the request being handled is answered first, and request
// its stop token. Serve installs the handler (without SA_RESTART) for its
// own duration; a second signal meanwhile changes nothing. From the first
// signal ShutdownGrace bounds the rest: a handler deaf to its token, or
// answers that the host does not read, end the process with status
// ExitGraceExpired after an ERROR entry ("Shutdown-Grace"). A read that is
// blocked waiting for bytes wakes up only when the input is a
// StopAwareFdInput; it then ends the loop without an answer, also inside a
// request whose bytes are still arriving. Other input streams are read until
// they deliver. One Serve with StopOnSigterm at a time per process.
base::Error Serve(http::serverHTTP& server, std::span<protocol::Route* const> routes,
                  const ServeOptions& options);

}  // namespace serve
