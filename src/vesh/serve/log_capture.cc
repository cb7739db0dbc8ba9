#include "vesh/serve/log_capture.h"

#include <array>
#include <mutex>
#include <utility>

#include "vesh/runtime/logger/logger.h"

namespace serve {
namespace {

// The level names as the logger pads them to six characters.
constexpr std::array<const logger::LogLevel*, 6> kLevels = {
    &logger::FATAL, &logger::ERROR, &logger::WARN, &logger::INFO, &logger::DEBUG, &logger::TRACE};

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The level's padded name at `at` in `rest`, followed by a space; empty when
// none is there.
std::string_view levelAt(std::string_view rest, std::size_t at) {
  for (const logger::LogLevel* level : kLevels) {
    const std::string_view name = level->name();
    if (rest.substr(at).starts_with(name) && rest.size() > at + name.size() &&
        rest[at + name.size()] == ' ') {
      return name;
    }
  }
  return {};
}

// Whether `token` is a caller location, "dir/file.cc:88:" or "????:0:".
bool isLocation(std::string_view token) {
  if (!token.ends_with(':')) return false;
  token.remove_suffix(1);
  const std::size_t colon = token.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == token.size()) return false;
  for (char c : token.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<date> <time> <host> <service> <transaction id> <location> <LEVEL> <message>";
// the transaction identifier may hold spaces, so the location is found from
// the level that follows it.
LogEntry parse(std::string_view line) {
  LogEntry e;
  e.Line = std::string(line);
  std::string_view rest = line;
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return e;
    rest.remove_prefix(space + 1);
  }
  for (std::size_t at = rest.find(": "); at != std::string_view::npos;
       at = rest.find(": ", at + 1)) {
    const std::string_view level = levelAt(rest, at + 2);
    if (level.empty()) continue;
    const std::size_t locationStart = rest.rfind(' ', at);
    const std::size_t start = locationStart == std::string_view::npos ? 0 : locationStart + 1;
    if (start == 0 || !isLocation(rest.substr(start, at + 1 - start))) continue;
    e.TransactionID = std::string(rest.substr(0, start - 1));
    e.Level = std::string(trimRight(level));
    e.Message = std::string(rest.substr(at + 2 + level.size() + 1));
    return e;
  }
  return e;
}

}  // namespace

// The logger hands each entry over in one Write, ending in a line feed.
class LogCapture::Sink final : public base::OutputStream {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(mu_);
    text_.append(bytes);
    return {};
  }
  std::string text() const {
    std::lock_guard<std::mutex> hold(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logger::Log& log = logger::Get();
  previous_ = log.GetWriter();
  log.SetWriter(sink_);
}

LogCapture::~LogCapture() { logger::Get().SetWriter(std::move(previous_)); }

std::vector<LogEntry> LogCapture::Entries() const {
  const std::string text = sink_->text();
  std::vector<LogEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(parse(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

void LogCapture::Clear() { sink_->clear(); }

}  // namespace serve
