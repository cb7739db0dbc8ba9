/*
 * Wraps standard input and output as shared streams; each is built on first use, and its static
 * pointer outlives the callers' own.
 */
#include "vesh/pluginUtils/std_io.h"

#include <unistd.h>

#include "vesh/base/fd_stream.h"

namespace pluginUtils {

std::shared_ptr<base::InputStream> StandardIOReaderImpl::GetReader() const {
  static const auto in = std::make_shared<base::FdInputStream>(STDIN_FILENO);
  return in;
}

std::shared_ptr<base::OutputStream> StandardIOWriterImpl::GetWriter() const {
  static const auto out = std::make_shared<base::FdOutputStream>(STDOUT_FILENO);
  return out;
}

}  // namespace pluginUtils
