#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vesh/app/action.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace app::internal {

// Everything the shell touches outside itself, so tests can run it in memory.
struct ShellIO {
  std::vector<std::string> args;         // argument 0 first; may be empty
  base::OutputStream* out;               // help screens, usage messages, version line and report
  base::OutputStream* err;               // the message of an error that ends the process
  std::function<void(int status)> exit;  // ends the process; a test's fake may return
  std::function<void()> closeOut;        // called once the Version command has written
};

// Runs the shell as Create does, over `io`. When `io.exit` returns, runShell
// returns the error that asked for the exit.
base::Error runShell(const Execute& run, const ShellIO& io);

}  // namespace app::internal
