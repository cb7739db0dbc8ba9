#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace serve::internal {

// Holds responses until the loop is about to read input, so that answers to
// pipelined requests leave in one write. A failed write is kept and returned
// from every later call: the loop then ends at its next SendResponse.
// Safe to call from several threads (a worker writes answers while the loop's
// thread flushes before it reads); each call is whole.
class HeldResponses : public base::OutputStream {
 public:
  explicit HeldResponses(std::shared_ptr<base::OutputStream> out) : out_(std::move(out)) {}

  base::Error Write(std::string_view bytes) override;
  base::Error WriteV(std::span<const std::string_view> parts) override;
  // Writes what is held; returns the first write error ever met.
  base::Error Flush() override;
  // The first write error ever met; none before one.
  base::Error Err() const {
    // Asked before every handler: no lock while no write has failed.
    if (!failed_.load(std::memory_order_acquire)) return {};
    const std::lock_guard lock(mu_);
    return err_;
  }

  // Past this many held bytes a write goes out at once.
  static constexpr std::size_t kWriteAt = 64 * 1024;

 private:
  // Parts gathered into one write beside what is held.
  static constexpr std::size_t kMaxParts = 8;

  base::Error flushLocked();
  // Keeps the result of a write to `out_`: once failed, for good.
  const base::Error& noteWrite(base::Error err);

  mutable std::mutex mu_;
  std::shared_ptr<base::OutputStream> out_;
  std::string held_;
  base::Error err_;
  std::atomic<bool> failed_{false};  // err_ is set
};

}  // namespace serve::internal
