#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/log_capture.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/serve.h"

namespace serve {

// A response as a client reads it off the wire.
struct ClientResponse {
  protocol::ResponseStatus Status = 0;
  protocol::Headers Headers;  // keys as they were sent, values in order
  std::string Body;           // a chunked one decoded
  // The trailer fields of a chunked answer (a streamed answer's error,
  // "Ostrevan-Plugin-Error-Code"); empty without them.
  protocol::Headers Trailers;
  // Interim (1xx) responses that came before this one, such as 100.
  std::vector<protocol::ResponseStatus> Interim;

  // The first value of the header `key` in any letter case; "" when none.
  std::string Header(std::string_view key) const;
};

// One run of the serving loop over some request bytes.
struct Exchange {
  std::vector<ClientResponse> Responses;  // the final responses, in order
  base::Error ServeError;                 // what Serve returned
  // Set when the output is no sequence of well-framed responses; says where
  // reading them failed. Responses holds those read before.
  base::Error WireError;
  std::string Wire;  // the output, as written
};

// Serves a plugin's routes in memory, without a host and without the
// standard streams: requests in, parsed responses out, log entries captured,
// for tests.
//
//   serve::Harness h({&getRoute, &putRoute});
//   auto [res, err] = h.Do("PUT", "/kv/a", "1");
//   EXPECT_EQ(res.Status, 201);
//   EXPECT_EQ(h.Logs().back().Message, "stored a");
//
// Each call runs Serve once, over a fresh server that reads the given bytes
// and then meets the end of input; the routes, and whatever state their
// handlers keep, stay from call to call. Responses are read as an HTTP
// client would: framed by Content-Length or by chunks, no body after HEAD, 204 or 304,
// nothing after a response that says "Connection: close".
//
// From construction to destruction the harness captures the process log
// (LogCapture): the entries of handlers and of the loop are in Logs(), and
// none goes to a log file. The routes must outlive the harness.
class Harness {
 public:
  explicit Harness(std::vector<protocol::Route*> routes, ServeOptions options = {});
  // A plugin as RunPlugin serves it: calls setup.Configure, when set, with
  // `configJson` (the text of the whole configuration file), then serves
  // setup.Routes with setup.Options, whose unset VersionReport answers with
  // VersionReport(setup.Info) and unset Handshake with setup.Info. An error
  // that Configure returns, or a throw from it (`harness: Configure stopped
  // by std::runtime_error: boom`), is kept in StartError, and every Do and
  // Send returns it without serving.
  explicit Harness(const PluginSetup& setup, std::string_view configJson = "{}");
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One request, with a "Host" header, the given headers, and a
  // "Content-Length" when there is a body. Returns its response, or, when
  // none came, the error that says why (Serve's, else the wire's).
  base::Result<ClientResponse> Do(std::string_view method, std::string_view target,
                                  std::string_view body = {},
                                  const protocol::Headers& headers = {});

  // Any bytes: several requests in a row, or malformed ones.
  Exchange Send(std::string wire);

  // How later calls hand their bytes to the loop: at most `maxRead` bytes
  // per read (0: all at once), as a pipe splits them; with `bufferBytes`
  // (not 0) through a read buffer of that size, as ServeStdio reads.
  void SetDelivery(std::size_t maxRead, std::size_t bufferBytes) {
    maxRead_ = maxRead;
    bufferBytes_ = bufferBytes;
  }

  // The error of the plugin's Configure; absent when it succeeded or there
  // was none.
  const base::Error& StartError() const { return startError_; }

  // The log entries captured since the harness was made, or since
  // ClearLogs, oldest first.
  std::vector<LogEntry> Logs() const { return logs_.Entries(); }
  void ClearLogs() { logs_.Clear(); }

 private:
  std::vector<protocol::Route*> routes_;
  ServeOptions options_;
  std::size_t maxRead_ = 0;
  std::size_t bufferBytes_ = 0;
  base::Error startError_;
  LogCapture logs_;
};

}  // namespace serve
