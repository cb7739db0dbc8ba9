/*
 * Wires the standard streams into an HTTP server held by a local copy, since the const Process
 * cannot assign its own member.
 */
#include "vesh/listeners/listeners.h"

#include "vesh/pluginUtils/std_io.h"
#include "vesh/protocol/http/server_http.h"

namespace listeners {

void Server::Process() const {
  Server self = *this;
  auto in = pluginUtils::StandardIOReaderImpl{}.GetReader();
  auto out = pluginUtils::StandardIOWriterImpl{}.GetWriter();
  self.server = http::ServerHTTPFactory{}.GetServer(std::move(in), std::move(out));
}

}  // namespace listeners
