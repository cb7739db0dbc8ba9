// The rotating log file against the floor of a plain write(2) per entry, and
// the clean-up's gzip against zlib's own gzwrite of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "vesh/runtime/logger/internal/rotated_files.h"
#include "vesh/runtime/logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

// Each benchmark here makes its own scratch directory, prepares its input outside the timed part,
// repeats one operation and reports entries or input bytes per second. The write benchmarks send
// the same log line through the rotating file and through a bare descriptor, so their item rates
// can be compared directly. The three compression benchmarks share one input size and count
// uncompressed bytes, so their byte rates compare as well. The directory and everything in it go
// when the benchmark function returns.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "rotating_file_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// About the size of an entry in the fixed line format.
std::string logLine(int n) {
  std::string line = "2019-03-07 14:05:09.123456 host VESH-PLUGIN vesh-plugin main.cc:42 INFO   ";
  line += "Starting request " + std::to_string(n) + " with status " + std::to_string(n % 7);
  line.resize(200, ' ');
  return line + "\n";
}

// Whole lines are added until the size is reached, then the last is cut: 8 MiB takes 41,735 lines
// of 201 bytes, the last one keeping only 74.
std::string logBytes(std::size_t size) {
  std::string out;
  for (int n = 0; out.size() < size; ++n) out += logLine(n);
  out.resize(size);
  return out;
}

void BM_RotatingFileWrite(benchmark::State& state) {
  // Declared before the file, so it is destroyed after it.
  TempDir dir;
  logger::RotatingFile file({.fileName = (dir.path() / "plugin.log").string(),
                             .maxSizeMB = 1,
                             .maxBackups = 5,
                             .compress = state.range(0) != 0});
  const std::string line = logLine(1);
  for (auto _ : state) {
    if (file.Write(line)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Waits after the timed loop, so that clean-up work is neither counted nor still running when
  // the directory is removed.
  logger::internal::RotatingFileAccess::waitForCleanup(file);
}
BENCHMARK(BM_RotatingFileWrite)->ArgName("compress")->Arg(1)->Arg(0);

void BM_PlainWrite(benchmark::State& state) {
  TempDir dir;
  const int fd =
      ::open((dir.path() / "plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string line = logLine(1);
  for (auto _ : state) {
    // A short write counts as a failure too, since the entry would be incomplete.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWrite);

// Small enough for the int that gzwrite returns, which BM_ZlibGzwrite compares with the full size.
constexpr std::size_t kGzipInput = 8 * 1024 * 1024;

// The clean-up's compression alone: file to file, no sync.
void BM_GzipFd(benchmark::State& state) {
  TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst.gz";
  const std::string bytes = logBytes(kGzipInput);
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  for (auto _ : state) {
    // Reopened in each iteration so that reading starts at offset 0 and the output starts empty.
    const int in = ::open(src.c_str(), O_RDONLY);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A default stop_token has no stop state, so no stop can ever be requested during the run.
    if (logger::internal::gzipFd(in, out, std::stop_token())) state.SkipWithError("gzip failed");
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGzipInput));
}
BENCHMARK(BM_GzipFd)->Unit(benchmark::kMillisecond);

// The whole clean-up step for one rotated file: compress, sync, rename, delete.
void BM_CompressRotated(benchmark::State& state) {
  TempDir dir;
  const std::string bytes = logBytes(kGzipInput);
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name = "plugin-2019-03-07T14-05-09.123.log";
  for (auto _ : state) {
    // The step deletes its source, so each iteration needs a new one; writing it stays out of the
    // timing.
    state.PauseTiming();
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
    state.ResumeTiming();
    if (logger::internal::compressRotated(dirFd, name, std::stop_token())) {
      state.SkipWithError("compress failed");
    }
  }
  ::close(dirFd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGzipInput));
}
BENCHMARK(BM_CompressRotated)->Unit(benchmark::kMillisecond);

void BM_ZlibGzwrite(benchmark::State& state) {
  TempDir dir;
  const fs::path dst = dir.path() / "dst.gz";
  const std::string bytes = logBytes(kGzipInput);
  for (auto _ : state) {
    gzFile gz = gzopen(dst.c_str(), "wb");
    if (gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) !=
        static_cast<int>(bytes.size())) {
      state.SkipWithError("gzwrite failed");
    }
    // Closing flushes what zlib still buffers and writes the gzip trailer, so it belongs inside
    // the timed loop.
    gzclose(gz);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGzipInput));
}
BENCHMARK(BM_ZlibGzwrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
