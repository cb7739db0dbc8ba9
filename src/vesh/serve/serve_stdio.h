#pragma once

#include <initializer_list>
#include <span>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/serve.h"
#include "vesh/serve/stdout_guard.h"

namespace serve {

// Serves on standard input and the protected standard output: builds a
// serverHTTP over a StopAwareFdInput on descriptor 0 and out.Stream() and
// runs Serve with `routes` (the records must outlive the call).
// Responses to pipelined requests are collected and written together (up to
// 64 KiB at a time) before the loop reads more input, so none waits while the
// loop waits for the host. Returns Serve's error, else the error of writing
// the last held responses. With StopOnSigterm, the SIGTERM handler stays
// until those are written, so a second SIGTERM cannot cut them off. Fails
// with "serve: standard output is not protected" for an empty guard.
//
// Before each handler runs, the output is checked: after a failed write, or
// once the other end of a pipe or socket is gone, the loop ends with that
// write error or "serve: standard output is closed at its other end", and the
// handler is not run, as its answer could not be delivered. The descriptor
// itself is looked at when input was read since the last look, or a
// millisecond has passed; pipelined requests read together share one look.
// A host that closes its end early raises SIGPIPE at the next write: ignore
// SIGPIPE (RunPlugin does) to get the write error instead.
base::Error ServeStdio(std::span<protocol::Route* const> routes, const ProtectedStdout& out,
                       const ServeOptions& options);
inline base::Error ServeStdio(std::initializer_list<protocol::Route*> routes,
                              const ProtectedStdout& out, const ServeOptions& options) {
  return ServeStdio(std::span<protocol::Route* const>(routes.begin(), routes.size()), out, options);
}

}  // namespace serve
