#include "runtime/util/util.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/path.h"
#include "runtime/util/internal/arg_zero.h"

namespace util {
namespace internal {

std::string argZero(std::string_view cmdline, std::string_view exePath) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  return std::string(first.empty() ? exePath : first);
}

}  // namespace internal

namespace {

// The whole of /proc/self/cmdline; read directly so that callers need not
// hand argv down from main().
std::string readCmdline() {
  std::string bytes;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Only argument 0 matters: stop once its terminator has been seen.
    if (bytes.find('\0') != std::string::npos) break;
  }
  ::close(fd);
  return bytes;
}

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

const std::string& argZero() {
  static const std::string arg0 = internal::argZero(readCmdline(), exePath());
  return arg0;
}

}  // namespace

std::string ProcessName() {
  static const std::string processName = base::Base(argZero());
  return processName;
}

std::string InvocationPath() {
  static const std::string invocationPath = base::Dir(argZero());
  return invocationPath;
}

std::string Hostname(std::string_view defaultValue) {
  static std::mutex mu;
  static std::string hostName;  // empty until a lookup succeeds with a name
  std::lock_guard<std::mutex> lock(mu);
  if (!hostName.empty()) return hostName;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string(defaultValue);
  hostName = buf;
  return hostName;
}

}  // namespace util
