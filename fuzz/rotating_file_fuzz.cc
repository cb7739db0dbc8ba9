// Writes fuzzer-chosen entry sizes through a rotating file with a tiny limit
// and checks that the rotated files plus the live file hold exactly the
// accepted entries, in order, each whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "vesh/runtime/logger/internal/rotated_files.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kCloseOp = 0xff;
// Operations an input may take. A rotation costs about ten file-system calls
// and a clean-up pass on the writer's thread, a hundred microseconds under
// the sanitizers, and the run's speed falls with every one. Three still reach
// each path of the writer: creating the file, rotating before an entry,
// refusing an entry longer than the limit, closing and opening the existing
// file again (and moving it aside there when the entry would not fit), and
// two rotated files for one clean-up pass to list and compress.
constexpr std::size_t kMaxOps = 3;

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

// One gzip stream that holds the whole file, nothing before or after it. The
// inflate state is made once (its window and tables cost more to set up than
// a small file costs to read) and reset for every file.
std::string readGzip(const fs::path& p) {
  static z_stream* const z = [] {
    auto* s = new z_stream{};
    if (inflateInit2(s, 16 + MAX_WBITS) != Z_OK) std::abort();  // gzip only
    return s;
  }();
  std::string in = readPlain(p);
  if (inflateReset(z) != Z_OK) std::abort();
  z->next_in = reinterpret_cast<Bytef*>(in.data());
  z->avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z->next_out = reinterpret_cast<Bytef*>(buf);
    z->avail_out = sizeof buf;
    rc = inflate(z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z->avail_out);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END || z->avail_in != 0) std::abort();  // a damaged or unfinished .gz
  return out;
}

// In memory where the system has a tmpfs: every compressed file is synced,
// which on a disk bounds the run to a few inputs a second. Made once and
// removed at exit; each input finds it empty and leaves it empty (the check
// lists every name in it anyway, so emptying it costs one unlink a file,
// where removing and making it again cost a dozen calls).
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
// the rest. It is no state an input can see: each input starts from an empty
// directory and no open file (it closes the file and removes every name it
// made), and a rotation takes the next stamp after the last one whatever that
// was.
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

// A writer on the live file with the input's settings. Making one applies its
// settings to the shared state (and resolves the path, a dozen calls); the
// writer is kept while the settings stay the same, which leaves the shared
// state as a new writer would have left it.
logger::RotatingFile& writerFor(const fs::path& live, bool compress) {
  static std::unique_ptr<logger::RotatingFile> writer;
  static bool writerCompresses = false;
  if (!writer || writerCompresses != compress) {
    writer.reset();
    writer = std::make_unique<logger::RotatingFile>(
        logger::RotatingFileOptions{.fileName = live.string(),
                                    .maxBackups = 100000,
                                    .maxAgeDays = 100000,
                                    .compress = compress});
    writerCompresses = compress;
  }
  return *writer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const fs::path& dir = baseDir();
  const fs::path live = dir / "f.log";
  const std::int64_t limit = 1 + data[0] % 64;
  const bool compress = (data[1] & 7) == 0;

  keepFileState(live);
  std::string accepted;
  logger::RotatingFile& file = writerFor(live, compress);
  logger::internal::RotatingFileAccess::setMaxBytes(file, limit);
  for (std::size_t i = 2; i < size && i < 2 + kMaxOps; ++i) {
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

  // Stamps sort by name, so a sorted listing is oldest first. Every other
  // name is a rotated file: a temporary one left behind is a fault even when
  // empty.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() == live) continue;
    const std::string name = e.path().filename().string();
    if (!name.starts_with("f-") || !(name.ends_with(".log") || name.ends_with(".log.gz"))) {
      std::abort();
    }
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string found;
  for (const auto& p : files) found += p.extension() == ".gz" ? readGzip(p) : readPlain(p);
  found += readPlain(live);  // "" when no entry was accepted
  if (found != accepted) std::abort();
  for (const auto& p : files) {
    if (::unlink(p.c_str()) != 0) std::abort();
  }
  if (::unlink(live.c_str()) != 0 && errno != ENOENT) std::abort();
  return 0;
}
