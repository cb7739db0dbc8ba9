#include "app/action.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "app/internal/fd_stream.h"
#include "app/internal/shell.h"
#include "runtime/util/util.h"

namespace app {

base::Error Create(Execute run) {
  internal::FdStream out(STDOUT_FILENO);
  internal::FdStream err(STDERR_FILENO);
  const internal::ShellIO io{
      util::Arguments(), &out, &err,
      // Nothing here buffers output, so there is nothing to flush first.
      [](int status) { std::_Exit(status); },
      [] { ::close(STDOUT_FILENO); },
  };
  return internal::RunShell(run, io);
}

}  // namespace app
