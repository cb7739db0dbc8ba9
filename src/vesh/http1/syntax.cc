// Lists and connection options.
#include "vesh/base/ascii.h"
#include "vesh/http1/http1.h"

namespace http1 {

bool HasListItem(std::string_view value, std::string_view item, ListSeparators separators) {
  bool found = false;
  ForEachListItem(value, separators, [&](std::string_view each) {
    // Matches are OR-ed into `found`, so a later item that differs does not clear an earlier
    // match.
    found = found || base::EqualsIgnoreCase(each, item);
  });
  return found;
}

void AddConnectionOptions(std::string_view value, ListSeparators separators,
                          ConnectionOptions& options) {
  // Flags are only ever set here, so the values of several fields can be gathered into one
  // `options`.
  ForEachListItem(value, separators, [&](std::string_view option) {
    options.close = options.close || base::EqualsIgnoreCase(option, "close");
    options.keepAlive = options.keepAlive || base::EqualsIgnoreCase(option, "keep-alive");
  });
}

bool EndsConnection(const ConnectionOptions& options, int minorVersion) {
  // "close" wins over "keep-alive"; with neither, minor version 0 ends the connection.
  return options.close || (minorVersion == 0 && !options.keepAlive);
}

}  // namespace http1
