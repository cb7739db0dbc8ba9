#include "vesh/app/action.h"

#include <unistd.h>

#include <cstdlib>

#include "vesh/app/internal/shell.h"
#include "vesh/base/fd_stream.h"
#include "vesh/runtime/util/util.h"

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
