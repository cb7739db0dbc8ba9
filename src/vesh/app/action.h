#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vesh/base/error.h"

namespace app {

// The run action: receives the positional arguments the shell leaves over and
// returns an absent error on success.
using Execute = std::function<base::Error(const std::vector<std::string>&)>;

// The command-line shell of the executable. Reads the build metadata
// (GetMetadata, whose error it ignores), then the process arguments from
// /proc/self/cmdline, and either writes a help screen, the version line or,
// for the command "Version", the JSON version report to standard output
// (closing descriptor 1 afterwards), or calls `run` with the positional
// arguments.
//
// Returns a usage error (after writing the message and a help screen to
// standard output), the Version command's write error, or what `run`
// returned. An error that carries an exit status (the help command asked for
// a topic that names no command, or one returned by `run`) never returns: its
// text and a line end go to standard error and the process ends at once with
// that status. Call once per process, on the main thread.
base::Error Create(Execute run);

}  // namespace app
