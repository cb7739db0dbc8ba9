#pragma once

#include <chrono>
#include <optional>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"

namespace serve {

// Helpers for handlers that take their time. The serving loop gives every
// request a stop token (Request::Stop) and, when the caller sent
// "Vesh-Timeout: <milliseconds>" (or ServeOptions sets a default), a
// deadline (Request::Deadline). The token is requested when the deadline
// passes, on SIGTERM or SIGINT, and when the answer can no longer be
// delivered (standard output is gone). A handler that gives up then returns
// StopError, which the loop answers in the error form:
//
//   serve::HandlerResult slowReport(protocol::Request& req) {
//     for (const Part& part : parts) {
//       if (base::Error err = serve::SleepFor(req, part.pause)) return {nullptr, err};
//       ...
//     }
//     return serve::TextResponse(protocol::Ok, report);
//   }
//
// A handler that finishes after its deadline anyway has its answer sent as
// it is, and the loop logs a WARN entry.

// Why a request's work is no longer wanted.
enum class StopReason {
  kNone,       // it still is
  kDeadline,   // its deadline passed: answered 504
  kShutdown,   // the plugin is stopping (SIGTERM, SIGINT): answered 503
  kCancelled,  // the answer cannot be delivered, or the caller cancelled: 499
};

// Why `req` should stop: kDeadline once its deadline has passed (whether or
// not the token was requested yet); else, once its token is requested,
// kShutdown after a SIGTERM or SIGINT that the loop caught, kCancelled
// otherwise; kNone before any of that.
StopReason WhyStopped(const protocol::Request& req);

// The error a handler returns when it gives up for `reason`; the loop
// answers it with the status above, in the error form with the message:
//   kDeadline  "serve: the request's deadline passed"        kDeadline
//   kShutdown  "serve: the plugin is shutting down"          kShutdown
//   kCancelled "serve: the request was cancelled"            kInterrupted
// (the error's kind on the right). kNone gives no error.
base::Error StopError(StopReason reason);

// Waits `duration`, or less when `req` should stop first (its token is
// requested or its deadline passes). Returns no error after the whole wait,
// else StopError(WhyStopped(req)).
base::Error SleepFor(const protocol::Request& req, std::chrono::nanoseconds duration);

// The time left before `req`'s deadline (zero once it passed); absent
// without a deadline.
std::optional<std::chrono::nanoseconds> TimeLeft(const protocol::Request& req);

}  // namespace serve
