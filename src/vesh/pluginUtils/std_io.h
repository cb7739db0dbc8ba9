#pragma once

#include <memory>

#include "vesh/base/stream.h"

namespace pluginUtils {

// Hands out the process's standard input (descriptor 0). Every call returns
// the same stream; it has no buffer of its own.
class StandardIOReaderImpl {
 public:
  std::shared_ptr<base::InputStream> GetReader() const;
};

// Hands out the process's standard output (descriptor 1). Every call returns
// the same stream; a write returns once every byte is handed over (short
// writes and EINTR are retried) or with the error that stopped it.
class StandardIOWriterImpl {
 public:
  std::shared_ptr<base::OutputStream> GetWriter() const;
};

}  // namespace pluginUtils
