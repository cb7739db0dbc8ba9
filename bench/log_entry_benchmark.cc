// One INFO entry to /dev/null against the floor of a raw write(2) of a line
// of the same length, and the cost of an entry below the threshold.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "vesh/base/fd_stream.h"
#include "vesh/runtime/logger/internal/line_format.h"
#include "vesh/runtime/logger/logger.h"

namespace {

// 2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin bench/log_entry_benchmark.cc:61: INFO
// Starting VESH-PLUGIN
const std::string kLine =
    "2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin "
    "bench/log_entry_benchmark.cc:61: INFO   Starting VESH-PLUGIN\n";

int devNull() {
  static const int fd = [] {
    const int f = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

logger::Log& benchLogger() {
  static logger::Log* const log = [] {
    logger::Config c;
    c.Name = "bench";
    c.ServiceName = "VESH-PLUGIN";
    c.Destination = logger::DISCARD;
    c.LogLevel = logger::INFO;
    logger::Log* l = logger::Create(c).value;
    l->SetWriter(std::make_shared<base::FdOutputStream>(devNull()));
    return l;
  }();
  return *log;
}

std::int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// BM_RawWriteFloor's and BM_InfoEntry's loops alternated in blocks, so that a
// load change on a shared machine hits both alike; "ratio" is the entry rate
// over the raw rate. Registered first: the CSV output takes its columns from
// the first benchmark's counters and aborts at a counter it has not seen, so
// every other benchmark reports its rate as the built-in items_per_second.
void BM_InfoEntryAgainstRawWrite(benchmark::State& state) {
  constexpr int kBlock = 256;
  logger::Log& log = benchLogger();
  const int fd = devNull();
  std::int64_t rawNanos = 0;
  std::int64_t entryNanos = 0;
  for (auto _ : state) {
    std::int64_t t0 = threadCpuNanos();
    for (int i = 0; i < kBlock; ++i) {
      benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    }
    std::int64_t t1 = threadCpuNanos();
    for (int i = 0; i < kBlock; ++i) log.Info("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
    std::int64_t t2 = threadCpuNanos();
    rawNanos += t1 - t0;
    entryNanos += t2 - t1;
  }
  state.counters["ratio"] = entryNanos > 0 ? static_cast<double>(rawNanos) / entryNanos : 0;
}
BENCHMARK(BM_InfoEntryAgainstRawWrite);

void BM_RawWriteFloor(benchmark::State& state) {
  const int fd = devNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFloor);

void BM_InfoEntry(benchmark::State& state) {
  logger::Log& log = benchLogger();
  for (auto _ : state) {
    log.Info("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoEntry);

// What an entry costs besides its write: the formatting and the clock.
void BM_InfoEntryDiscarded(benchmark::State& state) {
  logger::Log& log = logger::GetViaName("Discard-Logger");
  for (auto _ : state) {
    log.Info("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
  }
}
BENCHMARK(BM_InfoEntryDiscarded);

// Why an entry costs more than its write plus its formatting: the two
// together in one loop. If this costs more than BM_RawWriteFloor plus
// BM_InfoEntryDiscarded, the work after a write pays for something the write
// left behind (a flushed TLB where the kernel isolates its page tables).
void BM_RawWritePlusDiscardedEntry(benchmark::State& state) {
  logger::Log& log = logger::GetViaName("Discard-Logger");
  const int fd = devNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    log.Info("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWritePlusDiscardedEntry);

// A raw write followed by a read of one byte from each of `pages` distinct
// 4 KiB pages: the slope over the page count is what each page an entry
// touches after its write costs.
void BM_RawWriteThenTouchPages(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPage = 4096;
  static char* const area = [] {
    auto* a = static_cast<char*>(std::aligned_alloc(kPage, 64 * kPage));
    for (std::size_t i = 0; i < 64 * kPage; ++i) a[i] = static_cast<char>(i);
    return a;
  }();
  const int fd = devNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    for (std::size_t i = 0; i < pages; ++i) {
      char c = area[i * kPage + (i * 64) % kPage];
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteThenTouchPages)->Arg(0)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

// As above, but each read depends on the one before (as a pointer is
// followed to the object it names), so that the page walks cannot overlap.
void BM_RawWriteThenChasePages(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPage = 4096;
  static char** const area = [] {
    auto** a = static_cast<char**>(std::aligned_alloc(kPage, 65 * kPage));
    constexpr std::size_t kStride = kPage / sizeof(char*);
    for (std::size_t i = 0; i < 64; ++i) {
      a[i * kStride + i % kStride] =
          reinterpret_cast<char*>(&a[(i + 1) * kStride + (i + 1) % kStride]);
    }
    return a;
  }();
  const int fd = devNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    char** p = area;
    for (std::size_t i = 0; i < pages; ++i) p = reinterpret_cast<char**>(*p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteThenChasePages)->Arg(0)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

// As above for code: a call into each of `pages` functions that lie on pages
// of their own.
template <int N>
[[gnu::noinline, gnu::aligned(4096)]] int onOwnPage(int x) {
  benchmark::DoNotOptimize(x);
  return x + N;
}
template <int... N>
int callPages(int pages, std::integer_sequence<int, N...>) {
  int x = 0;
  ((N < pages ? (x = onOwnPage<N>(x)) : 0), ...);
  return x;
}
void BM_RawWriteThenCallPages(benchmark::State& state) {
  const auto pages = static_cast<int>(state.range(0));
  const int fd = devNull();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    benchmark::DoNotOptimize(callPages(pages, std::make_integer_sequence<int, 32>()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteThenCallPages)->Arg(0)->Arg(8)->Arg(16)->Arg(32);

// The wall-clock reading every written entry needs; on some virtual
// machines it is a system call of its own.
void BM_ClockRead(benchmark::State& state) {
  timespec ts{};
  for (auto _ : state) {
    ::clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockRead);

// The date and time of the line alone, over a day's worth of instants so
// that no branch predictor learns one date.
void BM_FormatTime(benchmark::State& state) {
  std::string buf;
  std::int64_t sec = 1551967509;
  for (auto _ : state) {
    buf.clear();
    logger::internal::formatTime(buf, {sec, 123456789});
    benchmark::DoNotOptimize(buf.data());
    sec += 7919;  // a prime step through the hours and days
  }
}
BENCHMARK(BM_FormatTime);

void BM_EntryBelowThreshold(benchmark::State& state) {
  logger::Log& log = benchLogger();
  for (auto _ : state) {
    log.Debug("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
  }
}
BENCHMARK(BM_EntryBelowThreshold);

// The lookup an entry through logger::Get() pays before the entry itself,
// from one thread and from two at once.
void BM_GetProcessLogger(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(&logger::Get());
}
BENCHMARK(BM_GetProcessLogger)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
