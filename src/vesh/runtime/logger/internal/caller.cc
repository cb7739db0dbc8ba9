#include "vesh/runtime/logger/internal/caller.h"

#include <string_view>
#include <utility>
#include <vector>

#include <backtrace.h>

namespace logger::internal {
namespace {

constexpr std::size_t kMaxFrames = 128;

struct Frame {
  std::string file;
  std::uint32_t line;
};

void ignoreError(void*, const char*, int) {}

// Created once for the process and never freed, as libbacktrace requires; it
// reads the executable's own debug information, so no helper program runs.
backtrace_state* state() {
  static backtrace_state* const s =
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return s;
}

int collect(void* data, std::uintptr_t, const char* file, int line, const char*) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  frames.push_back({file != nullptr ? file : "", static_cast<std::uint32_t>(line < 0 ? 0 : line)});
  return frames.size() >= kMaxFrames ? 1 : 0;
}

// The compiler and the debug information may spell one file differently
// ("src/x.cc" against "/work/src/x.cc"): one ending the other at a "/" is a match.
bool sameFile(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a.size() < b.size()) std::swap(a, b);
  if (!a.ends_with(b)) return false;
  return a.size() == b.size() || a[a.size() - b.size() - 1] == '/' || b[0] == '/';
}

}  // namespace

CallerLocation callerFrom(std::string_view file, std::uint32_t line, std::int64_t offset) {
  backtrace_state* s = state();
  if (s == nullptr) return {};
  std::vector<Frame> frames;
  frames.reserve(32);
  backtrace_full(s, 0, collect, ignoreError, &frames);

  // The innermost frame in the site's file is the call site itself; prefer
  // the one on the site's line, as a file may hold the wrapper and its caller.
  std::int64_t found = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!sameFile(frames[i].file, file)) continue;
    if (frames[i].line == line) {
      found = static_cast<std::int64_t>(i);
      break;
    }
    if (found < 0) found = static_cast<std::int64_t>(i);
  }
  if (found < 0) return {};
  // Compared before adding: an offset may be as large as 64 bits allow.
  if (offset < -found || offset >= static_cast<std::int64_t>(frames.size()) - found) return {};
  const Frame& f = frames[static_cast<std::size_t>(found + offset)];
  if (f.file.empty()) return {};
  return {f.file, f.line};
}

}  // namespace logger::internal
