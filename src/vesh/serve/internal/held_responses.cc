#include "vesh/serve/internal/held_responses.h"

#include <utility>

namespace serve::internal {

base::Error HeldResponses::Write(std::string_view bytes) {
  // The common case, a small answer to hold, without the walks over parts.
  {
    const std::lock_guard lock(mu_);
    if (err_) return err_;
    if (held_.size() + bytes.size() < kWriteAt) {
      held_.append(bytes);
      return {};
    }
  }
  const std::string_view parts[] = {bytes};
  return WriteV(parts);
}

base::Error HeldResponses::WriteV(std::span<const std::string_view> parts) {
  const std::lock_guard lock(mu_);
  if (err_) return err_;
  std::size_t size = held_.size();
  for (std::string_view p : parts) size += p.size();
  if (size < kWriteAt) {
    for (std::string_view p : parts) held_.append(p);
    return {};
  }
  // Going out now anyway: what is held and the new parts leave in one
  // gathered write, and a large body is not copied on its way.
  if (parts.size() < kMaxParts) {
    std::string_view all[kMaxParts];
    std::size_t count = 0;
    if (!held_.empty()) all[count++] = held_;
    for (std::string_view p : parts) all[count++] = p;
    noteWrite(out_->WriteV(std::span<const std::string_view>(all, count)));
    held_.clear();
    return err_;
  }
  for (std::string_view p : parts) held_.append(p);
  return flushLocked();
}

base::Error HeldResponses::Flush() {
  const std::lock_guard lock(mu_);
  return flushLocked();
}

base::Error HeldResponses::flushLocked() {
  if (err_ || held_.empty()) return err_;
  noteWrite(out_->Write(held_));
  held_.clear();
  return err_;
}

const base::Error& HeldResponses::noteWrite(base::Error err) {
  err_ = std::move(err);
  if (err_) failed_.store(true, std::memory_order_release);
  return err_;
}

}  // namespace serve::internal
