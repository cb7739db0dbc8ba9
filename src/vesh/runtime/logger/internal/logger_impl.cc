#include "vesh/runtime/logger/internal/logger_impl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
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

// The fast path's per-thread area: the line is built in `text`, and the date
// and time of the current second are kept beside it, so that an entry's data
// lies on few pages. `inUse` while its line is being written: an entry that
// a writer makes meanwhile takes the careful path.
struct FastArea {
  bool inUse = false;
  internal::SecondText second;
  char text[2048 - 64];
};

FastArea& fastArea() {
  thread_local FastArea area;
  return area;
}

class FastAreaClaim {
 public:
  explicit FastAreaClaim(FastArea& area) : area_(area) { area_.inUse = true; }
  ~FastAreaClaim() { area_.inUse = false; }
  FastAreaClaim(const FastAreaClaim&) = delete;
  FastAreaClaim& operator=(const FastAreaClaim&) = delete;

 private:
  FastArea& area_;
};

// As internal::formatFileName.
[[gnu::hot]] void putFileName(internal::FixedLine& line, const Site& site) {
  const std::string_view path = site.file_name_view();
  if (path.empty()) {
    line.put("????:0:");
    return;
  }
  line.put(internal::shortenPath(path));
  line.put(':');
  line.putDecimal(site.line());
  line.put(':');
}

// Whether a CR or LF lies before the line's last byte, which escapeLineBreaks
// would rewrite. Eight bytes at a time: a byte-wise loop over the whole line
// costs about as much as the rest of the fast path.
[[gnu::hot]] bool hasInnerLineBreak(std::string_view line) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto hasZeroByte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const std::size_t end = line.empty() ? 0 : line.size() - 1;
  std::size_t i = 0;
  for (; i + 8 <= end; i += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, line.data() + i, 8);
    if (hasZeroByte(word ^ (kOnes * '\n')) || hasZeroByte(word ^ (kOnes * '\r'))) return true;
  }
  for (; i < end; ++i) {
    if (line[i] == '\n' || line[i] == '\r') return true;
  }
  return false;
}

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
void escapeLineBreaks(std::string& line) {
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

loggerImpl::loggerImpl(Config config, std::string hostName, Clock clock, Paths paths)
    : config_(std::move(config)),
      hostName_(std::move(hostName)),
      clock_(clock),
      fastPath_(paths == Paths::kFastWherePossible) {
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
  next->hostAndService = ' ' + hostName_ + ' ' + next->serviceName + ' ';
  setThreshold(next->level);
  const StatePtr old = exchangeState(std::move(next));
  return old ? old->writer : nullptr;
}

[[gnu::hot]] loggerImpl::StatePtr loggerImpl::loadState() const {
  std::lock_guard<internal::SpinLock> lock(stateLock_);
  return state_;
}

loggerImpl::StatePtr loggerImpl::exchangeState(StatePtr next) {
  std::lock_guard<internal::SpinLock> lock(stateLock_);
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
// pages: where the kernel isolates its page tables and the processor cannot
// tag TLB entries, every write(2) empties the TLB, and each page an entry
// touches after it costs a page walk (BM_RawWriteThenCallPages and
// BM_RawWriteThenChasePages in bench/log_entry_benchmark.cc). Marking it hot
// raised the entry rate from about 0.69 to 0.72-0.80 of the raw write rate
// (BM_InfoEntryAgainstRawWrite); the fast path, which leaves out the C
// library's locks, copies and clock wrapper and the general formatter, to
// about 0.83.
[[gnu::hot]] void loggerImpl::write(const Entry& e) {
  StatePtr state = loadState();
  if (!state->serviceNameDerived) [[unlikely]]
    state = withServiceName();
  const std::int64_t depth = addDepths(state->calldepth, e.calldepth);
  if (!e.code) {
    output(*state, depth, e.transactionID, e.level, e.message, e.v, e.site);
    return;
  }
  outputWithCode(*state, depth, e);
}

// Out of the entry path's pages: Error and Fatal are the rare entries.
void loggerImpl::outputWithCode(const State& state, std::int64_t depth, const Entry& e) {
  std::string format;
  format.reserve(e.code->size() + 1 + e.message.size());
  format.append(*e.code).append(" ").append(e.message);
  output(state, depth, e.transactionID, e.level, format, e.v, e.site);
}

[[gnu::hot]] void loggerImpl::output(const State& state, std::int64_t depth,
                                     std::string_view transactionID, const logger::LogLevel& level,
                                     std::string_view format, Args v, const Site& site) {
  const internal::WallTime t = clock_();
  if (depth == MIN_CALL_DEPTH && fastPath_ &&
      writeFast(state, t, transactionID, level, format, v, site)) {
    return;
  }
  writeCarefully(state, t, depth, transactionID, level, format, v, site);
}

// 2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin main/main.src:61: INFO   Starting
// VESH-PLUGIN
[[gnu::hot]] bool loggerImpl::writeFast(const State& state, internal::WallTime t,
                                        std::string_view transactionID,
                                        const logger::LogLevel& level, std::string_view format,
                                        Args v, const Site& site) {
  FastArea& area = fastArea();
  if (area.inUse) return false;
  internal::FixedLine line(area.text, sizeof area.text);
  if (!internal::putTime(line, t, area.second)) return false;
  line.put(state.hostAndService);
  line.put(transactionID);
  line.put(' ');
  putFileName(line, site);
  line.put(' ');
  line.put(level.name());
  line.put(' ');
  const std::size_t textStart = line.text().size();
  if (!internal::putPlainFormat(line, format, std::span<const base::Arg>(v.begin(), v.size())))
    return false;
  if (line.text().size() == textStart || !line.endsWith('\n')) line.put('\n');
  if (!line.ok() || hasInnerLineBreak(line.text())) return false;
  const FastAreaClaim claim(area);
  if (state.writer) (void)state.writer->Write(line.text());  // entries never report failure
  return true;
}

void loggerImpl::writeCarefully(const State& state, internal::WallTime t, std::int64_t depth,
                                std::string_view transactionID, const logger::LogLevel& level,
                                std::string_view format, Args v, const Site& site) {
  LineBuffer lineBuffer;
  std::string& line = lineBuffer.get();
  formatHeader(line, state, t, depth, transactionID, level, site);
  const std::size_t textStart = line.size();
  base::Appendf(line, format, v);
  if (line.size() == textStart || line.back() != '\n') line += '\n';
  escapeLineBreaks(line);
  if (state.writer) (void)state.writer->Write(line);  // entries never report failure
}

void loggerImpl::formatHeader(std::string& buf, const State& state, internal::WallTime t,
                              std::int64_t depth, std::string_view transactionID,
                              const logger::LogLevel& level, const Site& site) {
  internal::formatTime(buf, t);
  buf += state.hostAndService;
  buf += transactionID;
  buf += ' ';
  if (depth == MIN_CALL_DEPTH) {
    internal::formatFileName(buf, site.file_name_view(), site.line());
  } else {
    const internal::CallerLocation loc =
        internal::callerFrom(site.file_name_view(), site.line(), addDepths(depth, -MIN_CALL_DEPTH));
    internal::formatFileName(buf, loc.file, loc.line);
  }
  buf += ' ';
  buf += level.name();
  buf += ' ';
}

}  // namespace logger
