#pragma once

#include <memory>
#include <string>

#include "vesh/app/metadata.h"
#include "vesh/base/stream.h"

namespace app::internal {

// The three build-time texts that GetMetadata reads.
struct Stamps {
  std::string versionInfo;
  std::string compiledOn;
  std::string buildCommitSHA;
};

// For tests: while it lives, GetMetadata reads `stamps` instead of the build's
// own, starts without a record (the next call makes a fresh one) and writes
// its message to `messages`. Restores the former record and stamps when it
// ends; references to the record made under it dangle then.
class ScopedStamps {
 public:
  ScopedStamps(Stamps stamps, base::OutputStream* messages);
  ~ScopedStamps();
  ScopedStamps(const ScopedStamps&) = delete;
  ScopedStamps& operator=(const ScopedStamps&) = delete;

 private:
  Stamps savedStamps_;
  base::OutputStream* savedMessages_;
  std::unique_ptr<Metadata> savedRecord_;
};

}  // namespace app::internal
