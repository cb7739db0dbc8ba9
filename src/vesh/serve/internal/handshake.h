#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/responses.h"
#include "vesh/serve/serve.h"

namespace serve::internal {

// The protocol version this loop speaks in the handshake.
inline constexpr int kProtocolVersion = 1;

// Whether `req` is a handshake the loop answers: "OPTIONS *" with
// "Vesh-Protocol" holding one whole number of 1 or more (a host that knows a
// later protocol asks with its own; the answer names the one spoken here).
// Any other "OPTIONS *" is left to the routes, which answer it as before.
bool isHandshake(const protocol::Request& req);

// What the loop offers beyond plain exchanges, as the handshake lists it. A
// feature that an option turns on is listed only when it is on.
std::vector<std::string_view> loopFeatures(const ServeOptions& options);

// The handshake's JSON body, compact, without a line end:
//   {"protocol":1,"name":"kv-plugin","version":"1.0.0","library":"1.0.101",
//    "features":["streaming-answers",...],"limits":{"maxHeaderBytes":65536,
//    "maxBodyBytes":8388608,"maxDrainBytes":8388608,"maxRequestTimeoutMs":0,
//    "defaultRequestTimeoutMs":0,"shutdownGraceMs":5000}}
// "library" is null when the build metadata cannot be read; a limit of 0
// means none. `largestBodyBytes` is the largest body any route reads whole
// (a streaming route reads any size up to its own limit). Fails
// only for a name or version that is no UTF-8 (JsonResponse's error).
base::Result<std::string> handshakeReport(const HandshakeInfo& who, const ServeOptions& options,
                                          std::size_t largestBodyBytes);

// The handshake's answer: 200, "Vesh-Protocol: 1", the report as
// "application/json"; handshakeReport's error, which the loop answers with
// 500.
HandlerResult handshakeAnswer(const HandshakeInfo& who, const ServeOptions& options,
                              std::size_t largestBodyBytes);

}  // namespace serve::internal
