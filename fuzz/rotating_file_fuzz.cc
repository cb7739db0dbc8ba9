// Writes fuzzer-chosen entry sizes through a rotating file with a tiny limit
// and checks that the rotated files plus the live file hold exactly the
// accepted entries, in order, each whole.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "vesh/runtime/logger/internal/rotated_files.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kCloseOp = 0xff;
constexpr std::size_t kMaxOps = 64;
// Each compressed file is synced to disk, which is slow: fewer writes then.
constexpr std::size_t kMaxCompressedOps = 12;

std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

const fs::path& baseDir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "rotating_file_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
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

  std::string accepted;
  {
    logger::RotatingFile file({.fileName = live.string(),
                               .maxBackups = 100000,
                               .maxAgeDays = 100000,
                               .compress = compress});
    logger::internal::RotatingFileAccess::setMaxBytes(file, limit);
    // A clock that never moves: every rotation competes for the same stamp.
    logger::internal::RotatingFileAccess::setClock(
        file, [] { return std::chrono::system_clock::time_point(std::chrono::hours(430000)); });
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
