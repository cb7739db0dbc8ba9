// Writes fuzzer-chosen entry sizes through a rotating file with a tiny limit
// and checks that the rotated files plus the live file hold exactly the
// accepted entries, in order, each whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "vesh/runtime/logger/internal/rotated_files.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kCloseOp = 0xff;
constexpr std::size_t kMaxOps = 16;
// Each compressed file is synced and costs a deflate stream: fewer writes then.
constexpr std::size_t kMaxCompressedOps = 6;

// Without iostreams, whose set-up cost more than the rest of a small input.
std::string readPlain(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string readGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) std::abort();
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (n < 0 || gzdirect(gz)) std::abort();  // a damaged or unfinished .gz
  gzclose(gz);
  return out;
}

// In memory where the system has a tmpfs: every compressed file is synced,
// which on a disk bounds the run to a few inputs a second. Removed at exit.
const fs::path& baseDir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path root =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (root / "rotating_file_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  // Registered after `dir` is made, so that it runs before `dir` goes.
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ignored;
                                      fs::remove_all(dir, ignored);
                                    }) == 0;
  (void)removedAtExit;
  return dir;
}

// The shared state of the live file (and so its clean-up thread) lasts across
// inputs: a thread started and joined for every input cost more than all
// the rest. Each input still writes through a writer of its own, with its own
// settings, and closes the file before the directory goes.
void keepFileState(const fs::path& live) {
  static logger::RotatingFile* const keeper = [&] {
    auto* f = new logger::RotatingFile({.fileName = live.string()});
    // A clock that never moves: every rotation competes for the same stamp.
    logger::internal::RotatingFileAccess::setClock(
        *f, [] { return std::chrono::system_clock::time_point(std::chrono::hours(430000)); });
    return f;
  }();
  (void)keeper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const fs::path dir = baseDir() / "run";
  fs::remove_all(dir);
  const fs::path live = dir / "f.log";
  const std::int64_t limit = 1 + data[0] % 64;
  const bool compress = (data[1] & 7) == 0;
  const std::size_t ops = compress ? kMaxCompressedOps : kMaxOps;

  keepFileState(live);
  std::string accepted;
  {
    logger::RotatingFile file({.fileName = live.string(),
                               .maxBackups = 100000,
                               .maxAgeDays = 100000,
                               .compress = compress});
    logger::internal::RotatingFileAccess::setMaxBytes(file, limit);
    for (std::size_t i = 2; i < size && i < 2 + ops; ++i) {
      if (data[i] == kCloseOp) {
        if (file.Close()) std::abort();
        continue;
      }
      const std::string entry(data[i] % 80, static_cast<char>('A' + i % 26));
      const bool tooLong = static_cast<std::int64_t>(entry.size()) > limit;
      const bool refused = static_cast<bool>(file.Write(entry));
      if (refused != tooLong) std::abort();
      if (!refused) accepted += entry;
    }
    logger::internal::RotatingFileAccess::waitForCleanup(file);
    if (file.Close()) std::abort();
  }

  // Stamps sort by name, so a sorted listing is oldest first.
  std::vector<fs::path> files;
  std::error_code ec;  // a run without entries never creates the directory
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path() != live) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string found;
  for (const auto& p : files) found += p.extension() == ".gz" ? readGzip(p) : readPlain(p);
  if (fs::exists(live)) found += readPlain(live);
  if (found != accepted) std::abort();
  fs::remove_all(dir);
  return 0;
}
