/*
 * Bytes arrive through Feed in whatever pieces the pipe gives, and an unfinished line waits in
 * partial_ until its newline, the length limit or Finish releases it. Each released line goes
 * through emit to the callback and into the bounded tail that Report prints.
 */
#include "vesh/host/internal/stderr_lines.h"

namespace host::internal {

void StderrLines::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // partial_ never exceeds maxLine_, so this cannot wrap. With maxLine_ 4, "abcdef\n" is emitted
    // as "abcd", then "ef".
    const std::size_t room = maxLine_ - partial_.size();
    if (piece.size() > room) {
      // Longer than a line may be: hand on what fits.
      partial_.append(piece.substr(0, room));
      emit(partial_);
      partial_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    if (newline == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      emit(piece);
    } else {
      partial_.append(piece);
      emit(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
}

void StderrLines::Finish() {
  if (partial_.empty()) return;
  emit(partial_);
  partial_.clear();
}

void StderrLines::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (onLine_) onLine_(line);
  if (tailLines_ == 0) return;
  // Dropping the oldest first keeps at most tailLines_ entries.
  if (tail_.size() == tailLines_) tail_.pop_front();
  tail_.emplace_back(line);
}

std::string StderrLines::Report() const {
  if (tail_.empty()) return "";
  std::string out = "\nlast standard error lines:";
  for (const std::string& line : tail_) out.append("\n  ").append(line);
  return out;
}

}  // namespace host::internal
