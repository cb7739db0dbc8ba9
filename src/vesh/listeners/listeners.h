#pragma once

#include <memory>

#include "vesh/config/config.h"
#include "vesh/protocol/server.h"
#include "vesh/runtime/logger/logger.h"

namespace listeners {

// The listener: builds the request server over the process's standard
// streams. `server`, `Cfg` and `Logger` may stay empty; nothing reads them.
struct Server {
  std::shared_ptr<protocol::Server> server;
  std::shared_ptr<config::VeshPluginConfig> Cfg;
  logger::Log* Logger = nullptr;

  // Takes standard input and output from their providers and builds the
  // HTTP-framed server over them. No route is registered and no request is
  // read; the server is dropped on return. Works on its own copy of the
  // record, so the caller's record is left as it was.
  void Process() const;
};

}  // namespace listeners
