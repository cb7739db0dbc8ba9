#include "vesh/runtime/util/util.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesh/base/path.h"
#include "vesh/base/posix.h"
#include "vesh/runtime/util/internal/arguments.h"
#include "vesh/runtime/util/internal/hostname.h"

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

std::optional<std::string> systemHostname() {
  // Room for the longest name and its NUL: a name that does not fit with its
  // NUL fails the call.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  return std::string(buf, ::strnlen(buf, sizeof buf));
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

// What the identity functions answer, all taken from one argument list.
struct Identity {
  std::vector<std::string> args;
  std::string processName;
  std::string invocationPath;
};

Identity identityOf(std::vector<std::string> args) {
  const std::string arg0 = internal::argZero(args, exePath);
  return {std::move(args), base::Base(arg0), base::Dir(arg0)};
}

// Every identity ever made, never destroyed: a list that Arguments() handed
// out stays valid after SetArguments brings another.
struct Identities {
  std::mutex mu;  // guards `all`
  std::deque<Identity> all;
  std::atomic<const Identity*> current{nullptr};
};

Identities& identities() {
  static Identities* const ids = new Identities;
  return *ids;
}

const Identity& identity() {
  Identities& ids = identities();
  if (const Identity* id = ids.current.load(std::memory_order_acquire)) return *id;
  // Nobody handed main()'s arguments over: the kernel's record of them, when
  // /proc is there; an unreadable record leaves the list empty.
  std::lock_guard lock(ids.mu);
  if (const Identity* id = ids.current.load(std::memory_order_relaxed)) return *id;
  const Identity& id = ids.all.emplace_back(identityOf(
      internal::splitArguments(base::ReadFile("/proc/self/cmdline", kMaxCmdline).value)));
  ids.current.store(&id, std::memory_order_release);
  return id;
}

}  // namespace

void SetArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  Identities& ids = identities();
  std::lock_guard lock(ids.mu);
  ids.current.store(&ids.all.emplace_back(identityOf(std::move(args))), std::memory_order_release);
}

const std::vector<std::string>& Arguments() { return identity().args; }

const std::string& ProcessName() { return identity().processName; }

const std::string& InvocationPath() { return identity().invocationPath; }

std::string Hostname(std::string_view defaultValue) {
  static std::mutex mu;
  static std::string hostName;  // empty until a lookup succeeds with a name
  std::lock_guard<std::mutex> lock(mu);
  if (!hostName.empty()) return hostName;
  std::optional<std::string> name = internal::systemHostname();
  if (!name) return std::string(defaultValue);
  hostName = std::move(*name);
  return hostName;
}

}  // namespace util
