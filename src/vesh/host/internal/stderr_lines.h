#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace host::internal {

// Cuts a plugin's standard error into lines for a callback and keeps the
// last few for error reports. Memory stays bounded whatever arrives: a line
// longer than `maxLine` is handed on in pieces of that size.
class StderrLines {
 public:
  StderrLines(std::function<void(std::string_view)> onLine, std::size_t maxLine,
              std::size_t tailLines)
      : onLine_(std::move(onLine)), maxLine_(maxLine == 0 ? 1 : maxLine), tailLines_(tailLines) {}

  void Feed(std::string_view bytes);
  // The stream ended: a last line without a line end is handed on too.
  void Finish();
  // Forgets the kept lines (a new process starts).
  void Clear() {
    partial_.clear();
    tail_.clear();
  }
  const std::deque<std::string>& tail() const { return tail_; }
  // "\nlast standard error lines:\n  a\n  b", or "" when there are none.
  std::string Report() const;

 private:
  void emit(std::string_view line);

  std::function<void(std::string_view)> onLine_;
  std::size_t maxLine_;
  std::size_t tailLines_;
  std::string partial_;
  std::deque<std::string> tail_;
};

}  // namespace host::internal
