#include "vesh/runtime/util/util.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "vesh/base/path.h"
#include "vesh/runtime/util/internal/arg_zero.h"

namespace util {
namespace internal {

std::string argZero(std::string_view cmdline, std::string_view exePath) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  return std::string(first.empty() ? exePath : first);
}

}  // namespace internal

namespace {

// The whole of /proc/self/cmdline; read directly so that callers need not
// hand argv down from main(). Plain system calls rather than a file stream:
// this runs at every start and a stream would set up locales for nothing.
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
  }
  ::close(fd);
  return bytes;
}

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every argument is followed by a NUL byte.
std::vector<std::string> splitArguments(const std::string& raw) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

const std::string& argZero() {
  static const std::string arg0 = [] {
    const std::vector<std::string>& args = Arguments();
    const std::string_view first = args.empty() ? std::string_view() : args[0];
    return first.empty() ? internal::argZero({}, exePath()) : std::string(first);
  }();
  return arg0;
}

}  // namespace

const std::vector<std::string>& Arguments() {
  static const std::vector<std::string> args = splitArguments(readCmdline());
  return args;
}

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
