#include "vesh/runtime/util/util.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "vesh/base/path.h"
#include "vesh/base/posix.h"
#include "vesh/runtime/util/internal/arguments.h"

namespace util {
namespace internal {

std::vector<std::string> splitArguments(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    const std::size_t end = raw.find('\0');
    args.emplace_back(raw.substr(0, end));
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
  }
  return args;
}

std::string argZero(const std::vector<std::string>& args, std::string (*exePath)()) {
  if (args.empty() || args[0].empty()) return exePath();
  return args[0];
}

}  // namespace internal

namespace {

// The kernel caps a command line well below this (a quarter of the stack
// limit, at most 6 MiB).
constexpr std::size_t kMaxCmdline = 8 << 20;

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

const std::string& argZero() {
  static const std::string arg0 = internal::argZero(Arguments(), exePath);
  return arg0;
}

}  // namespace

const std::vector<std::string>& Arguments() {
  // Read directly, so that callers need not hand argv down from main(); an
  // unreadable record leaves the list empty.
  static const std::vector<std::string> args =
      internal::splitArguments(base::ReadFile("/proc/self/cmdline", kMaxCmdline).value);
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
