#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace logger {

namespace internal {
struct RotatingFileAccess;  // test and benchmark hooks, internal/rotated_files.h
}  // namespace internal

struct RotatingFileOptions {
  std::string fileName;          // path of the live log file
  std::int64_t maxSizeMB = 20;   // rotate before an entry would pass this many MiB
  std::int64_t maxBackups = 5;   // rotated files kept (a file and its .gz count as one)
  std::int64_t maxAgeDays = 30;  // rotated files older than this are deleted
  bool compress = true;          // gzip rotated files
};

// A closable output stream that appends to a log file and moves it aside
// (stem-YYYY-MM-DDTHH-MM-SS.mmm.ext, UTC) before an entry would take it past
// the size limit. The file is opened at the first write, not before. An entry
// is never split between files; one longer than the limit is refused with an
// error. Clean-up of rotated files (count, age, compression) runs on a
// background thread of the writer; destroying the last writer on the path
// waits for it.
// Writes, closes and rotations are serialised by the writer's own lock.
// Settings below 1 take the logger's defaults: 20 MiB, 5 files, 30 days.
//
// An entry is whole or absent: when a write fails part way (a full disk), the
// part is cut off again, so the next entry does not follow it on one line
// (where the part cannot be cut, the next entry starts with a line end).
//
// All writers on one path in a process, however it is spelled (links, "..",
// relative or absolute), share one file, its lock and its clean-up; the
// settings given last apply to them all. Closing one closes the file for all
// (the next write opens it again). Writers in different processes on one
// path do not know of each other: each moves the file aside when its own
// count says so, and entries of the other may land in a file already moved,
// compressed and deleted. Give every process a file of its own.
class RotatingFile : public base::ClosableOutputStream {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `bytes` as one entry, rotating first when they would take the
  // file past the limit. Fails, writing nothing, for an entry longer than the
  // limit or when the file cannot be opened, created or moved aside, and
  // when write(2) fails; a part it wrote before failing is cut off again.
  base::Error Write(std::string_view bytes) override;
  // Closes the file; the next Write opens it again and appends.
  base::Error Close() override;

 private:
  friend struct internal::RotatingFileAccess;
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the other writers on the path
};

}  // namespace logger
