#pragma once

// Pieces of the rotating file writer shared with its clean-up, its tests and
// its benchmark: rotated names, the clean-up pass, gzip compression, and hooks
// that make the writer deterministic under test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace logger::internal {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A log file path cut into the parts that rotated names are built from:
// "/var/log/plugin.log" gives dir "/var/log", stem "plugin", ext ".log".
// `dir` is empty for a path without a directory.
struct LogFileName {
  std::string dir;
  std::string stem;
  std::string ext;
};
LogFileName splitLogFileName(std::string_view path);

// `name` inside `dir` ("" stands for the working directory).
std::string joinPath(std::string_view dir, std::string_view name);

// The UTC stamp of a rotated name for milliseconds since the epoch:
// 1551967509123 gives "2019-03-07T14-05-09.123".
std::string formatStamp(std::int64_t unixMillis);

// Milliseconds since the epoch for a stamp in the form above; absent when the
// text is not exactly that form or names no valid time (month 13, 30 February).
std::optional<std::int64_t> parseStamp(std::string_view stamp);

// One rotated file's name as found in the directory.
struct RotatedName {
  std::int64_t unixMillis = 0;
  bool gzipped = false;  // the name ends in ".gz" past the extension
};
// Absent unless `name` is stem-<valid stamp>ext, optionally followed by ".gz".
std::optional<RotatedName> parseRotatedName(const LogFileName& log, std::string_view name);

struct CleanupSettings {
  LogFileName log;
  std::int64_t maxBackups = 5;
  std::int64_t maxAgeDays = 30;
  bool compress = true;
};

// One clean-up pass over the log file's directory: keeps the `maxBackups`
// newest rotated files (a file and its .gz count as one), deletes those older
// than `maxAgeDays` days before `now`, and compresses the rest. Stops between
// files, and abandons a compression, once `stop` is requested. Failures are
// not reported: the file concerned stays as it was and the next pass retries.
void cleanUpRotated(const CleanupSettings& settings, std::chrono::system_clock::time_point now,
                    const std::stop_token& stop);

// Compresses the file `name` in the directory `dirFd` to `name`.gz, with the
// original's permission bits, owner and group, then deletes the original. The
// .gz appears only when complete (written to a temporary name, synced,
// renamed); on failure the temporary file is deleted and the original stays.
base::Error compressRotated(int dirFd, const std::string& name, const std::stop_token& stop);

// Writes everything readable from `inFd` to `outFd` as one gzip stream.
base::Error gzipFd(int inFd, int outFd, const std::stop_token& stop);

// Hooks into a RotatingFile for tests, fuzzing and benchmarks.
struct RotatingFileAccess {
  // Replaces the clock used for rotated names and for the age limit. Call it
  // before the first Write: the clean-up thread reads the clock.
  static void setClock(RotatingFile& file, Clock clock);
  // Replaces the size limit by `maxBytes` bytes (the options only speak in
  // mebibytes). Call it before the first Write.
  static void setMaxBytes(RotatingFile& file, std::int64_t maxBytes);
  // Blocks until no clean-up is pending or running.
  static void waitForCleanup(RotatingFile& file);
};

}  // namespace logger::internal
