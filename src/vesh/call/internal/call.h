#pragma once

#include <string>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/call/internal/options.h"
#include "vesh/host/request.h"

namespace call {

// The requests of `options` with their bodies read: -d texts joined with
// "&", "@FILE" read from the file, "@-" from standard input (once). Fails
// with the text of a file that cannot be read.
base::Result<std::vector<host::Request>> buildRequests(const Options& options);

// Starts the plugin, sends the requests (each round of a load run), prints
// the answers or the load summary on standard output, and stops the plugin.
// Returns the exit status (kExit...).
int run(const Options& options);

}  // namespace call
