// vesh-call: a command-line client for plugins, in the manner of curl. It
// starts the plugin the way a host agent does and talks HTTP/1.1 to it over
// its standard streams (see internal/options.h for the command line).
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "vesh/base/posix.h"
#include "vesh/call/internal/call.h"
#include "vesh/call/internal/options.h"

int main(int argc, char** argv) {
  // A plugin or a reader of our output that has gone shows up as a failed
  // write; the host library then reports which plugin and why.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto [options, err] = call::parseArgs(args);
  if (err) {
    (void)base::WriteAll(
        STDERR_FILENO,
        "vesh-call: " + err.message() + "\nTry 'vesh-call --help' for more information.\n",
        "write");
    return call::kExitUsage;
  }
  if (options.Help) {
    (void)base::WriteAll(STDOUT_FILENO, call::helpText(), "write");
    return call::kExitOk;
  }
  return call::run(options);
}
