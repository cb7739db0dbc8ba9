/*
 * Gathers response bytes and passes them on in one write once kWriteAt is reached or Flush is
 * called; the first failure sticks and refuses later writes.
 */
#include "vesh/serve/internal/held_responses.h"

namespace serve::internal {

base::Error HeldResponses::Write(std::string_view bytes) {
  const std::string_view parts[] = {bytes};
  return WriteV(parts);
}

base::Error HeldResponses::WriteV(std::span<const std::string_view> parts) {
  if (err_) return err_;
  for (std::string_view p : parts) held_.append(p);
  return held_.size() >= kWriteAt ? Flush() : base::Error();
}

base::Error HeldResponses::Flush() {
  if (err_ || held_.empty()) return err_;
  err_ = out_->Write(held_);
  held_.clear();
  return err_;
}

}  // namespace serve::internal
