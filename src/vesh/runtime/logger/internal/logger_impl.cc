#include "vesh/runtime/logger/internal/logger_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/runtime/logger/internal/caller.h"

namespace logger {
namespace {

// Lines are built in a per-thread buffer that keeps its capacity, so a
// steady stream of entries allocates nothing. A value whose String() logs
// while its own entry is being built gets a fresh buffer instead.
class LineBuffer {
 public:
  LineBuffer() : buf_(acquire()) {}
  ~LineBuffer() {
    if (&buf_ != &shared().text) return;
    shared().inUse = false;
    // One huge entry should not pin its memory for the life of the thread.
    if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& get() { return buf_; }

 private:
  static constexpr std::size_t kKeepCapacity = 64 * 1024;
  struct Shared {
    std::string text;
    bool inUse = false;
  };
  static Shared& shared() {
    thread_local Shared s;
    return s;
  }
  std::string& acquire() {
    Shared& s = shared();
    if (s.inUse) return own_;
    s.inUse = true;
    s.text.clear();
    return s.text;
  }
  std::string own_;
  std::string& buf_;
};

// The sum of two call depths, held at the end of the range it would pass: a
// depth that large lies beyond the stack either way.
std::int64_t addDepths(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// One entry is one line: a CR or LF in any field (a decoded "%0A" in a path
// a handler logs, a transaction id taken from a request header) would start
// what reads as an entry of its own, so each is written as the two
// characters "\r" or "\n". A line feed that ends the line stays.
[[gnu::hot]] void escapeLineBreaks(std::string& line) {
  std::size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') --end;
  // memchr is the fastest scan at hand; nearly every line holds neither byte.
  const char* lf = static_cast<const char*>(std::memchr(line.data(), '\n', end));
  const char* cr = static_cast<const char*>(std::memchr(line.data(), '\r', end));
  if (lf == nullptr && cr == nullptr) return;
  const char* firstBreak = lf == nullptr ? cr : cr == nullptr ? lf : std::min(lf, cr);
  const auto first = static_cast<std::size_t>(firstBreak - line.data());
  std::string rest;
  rest.reserve(line.size() - first + 16);
  for (std::size_t i = first; i < end; ++i) {
    const char c = line[i];
    if (c == '\n') {
      rest += "\\n";
    } else if (c == '\r') {
      rest += "\\r";
    } else {
      rest += c;
    }
  }
  rest.append(line, end);
  line.resize(first);
  line += rest;
}

}  // namespace

loggerImpl::loggerImpl(Config config, std::string hostName, Clock clock)
    : config_(std::move(config)), hostName_(std::move(hostName)), clock_(clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)publish(nullptr);
}

std::shared_ptr<base::ClosableOutputStream> loggerImpl::publish(
    std::shared_ptr<base::ClosableOutputStream> writer) {
  auto next = std::make_shared<State>();
  next->writer = std::move(writer);
  next->serviceName = config_.ServiceName;
  next->serviceNameDerived = serviceNameDerived_ || !config_.ServiceName.empty();
  next->calldepth = config_.calldepth();
  next->level = config_.logLevel();
  setThreshold(next->level);
  const StatePtr old = exchangeState(std::move(next));
  return old ? old->writer : nullptr;
}

[[gnu::hot]] loggerImpl::StatePtr loggerImpl::loadState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

loggerImpl::StatePtr loggerImpl::exchangeState(StatePtr next) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_.swap(next);
  return next;
}

loggerImpl::StatePtr loggerImpl::withServiceName() {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.serviceName();
  serviceNameDerived_ = true;
  (void)publish(loadState()->writer);
  return loadState();
}

Config loggerImpl::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

logger::LogLevel loggerImpl::LogLevel() { return loadState()->level; }

std::shared_ptr<base::ClosableOutputStream> loggerImpl::GetWriter() { return loadState()->writer; }

// The entry path is marked hot so that the linker packs it into one run of
// pages: on a virtual machine every write(2) leaves the TLB cold, and each
// code page an entry touches then costs a page walk. This raised the entry
// rate from about 0.69 to 0.72-0.80 of the raw write rate
// (bench/log_entry_benchmark.cc, BM_InfoEntryAgainstRawWrite).
[[gnu::hot]] void loggerImpl::write(const Entry& e) {
  StatePtr state = loadState();
  if (!state->serviceNameDerived) [[unlikely]]
    state = withServiceName();
  const std::int64_t depth = addDepths(state->calldepth, e.calldepth);
  if (!e.code) {
    output(*state, depth, e.transactionID, e.level, e.message, e.v, e.site);
    return;
  }
  std::string format;
  format.reserve(e.code->size() + 1 + e.message.size());
  format.append(*e.code).append(" ").append(e.message);
  output(*state, depth, e.transactionID, e.level, format, e.v, e.site);
}

// 2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin main/main.src:61: INFO   Starting
// VESH-PLUGIN
[[gnu::hot]] void loggerImpl::output(const State& state, std::int64_t depth,
                                     std::string_view transactionID, const logger::LogLevel& level,
                                     std::string_view format, Args v, const Site& site) {
  LineBuffer lineBuffer;
  std::string& line = lineBuffer.get();
  formatHeader(line, state, clock_(), depth, transactionID, level, site);
  const std::size_t textStart = line.size();
  base::Appendf(line, format, v);
  if (line.size() == textStart || line.back() != '\n') line += '\n';
  escapeLineBreaks(line);
  if (state.writer) (void)state.writer->Write(line);  // entries never report failure
}

[[gnu::hot]] void loggerImpl::formatHeader(std::string& buf, const State& state,
                                           internal::WallTime t, std::int64_t depth,
                                           std::string_view transactionID,
                                           const logger::LogLevel& level, const Site& site) {
  internal::formatTime(buf, t);
  buf += ' ';
  buf += hostName_;
  buf += ' ';
  buf += state.serviceName;
  buf += ' ';
  buf += transactionID;
  buf += ' ';
  if (depth == MIN_CALL_DEPTH) {
    internal::formatFileName(buf, site.file_name(), site.line());
  } else {
    const internal::CallerLocation loc =
        internal::callerFrom(site.file_name(), site.line(), addDepths(depth, -MIN_CALL_DEPTH));
    internal::formatFileName(buf, loc.file, loc.line);
  }
  buf += ' ';
  buf += level.name();
  buf += ' ';
}

}  // namespace logger
