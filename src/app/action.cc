#include "app/action.h"

#include <unistd.h>

#include <cstdlib>

#include "app/internal/shell.h"
#include "base/fd_stream.h"
#include "runtime/util/util.h"

namespace app {

base::Error Create(Execute run) {
  base::FdOutputStream out(STDOUT_FILENO);
  base::FdOutputStream err(STDERR_FILENO);
  const internal::ShellIO io{
      util::Arguments(),
      &out,
      &err,
      // Nothing here buffers output, so there is nothing to flush first.
      [](int status) { std::_Exit(status); },
      [] { ::close(STDOUT_FILENO); },
  };
  return internal::runShell(run, io);
}

}  // namespace app
