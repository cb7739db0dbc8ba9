// Arbitrary argument vectors through the command-line shell, in memory.
// Input: the arguments separated by NUL bytes, argument 0 first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/app/internal/shell.h"
#include "vesh/base/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  base::StringOutputStream out, err;
  int exitStatus = -1;
  bool closed = false;
  const app::internal::ShellIO io{std::move(args), &out, &err,
                                  [&exitStatus](int status) { exitStatus = status; },
                                  [&closed] { closed = true; }};
  bool ran = false;
  const base::Error result = app::internal::runShell(
      [&ran](const std::vector<std::string>&) {
        ran = true;
        return base::Error();
      },
      io);
  // The run action and a shell command exclude each other; only the help
  // command's missing topic ends the process here.
  if (ran && (closed || !out.data().empty() || result)) __builtin_trap();
  if (exitStatus != -1 && exitStatus != 3) __builtin_trap();
  return 0;
}
