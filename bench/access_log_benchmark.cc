// The access log's entry (serve::LogAccess) to /dev/null against a plain INFO
// entry of the logger, alternated in one run, and its cost when the level
// leaves INFO out, which is what every request pays while the log is off;
// then the serving loop over small pipelined requests with the access log on
// and off (ServeOptions::AccessLog), alternated in one run.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "vesh/base/fd_stream.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/access_log.h"
#include "vesh/serve/body.h"
#include "vesh/serve/responses.h"
#include "vesh/serve/serve.h"

namespace {

logger::Log& benchLogger(const char* name, const logger::LogLevel& level) {
  logger::Config c;
  c.Name = name;
  c.ServiceName = "NOTES-PLUGIN";
  c.Destination = logger::DISCARD;
  c.LogLevel = level;
  logger::Log* log = logger::Create(c).value;
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (log == nullptr || fd < 0) std::abort();
  log->SetWriter(std::make_shared<base::FdOutputStream>(fd));
  return *log;
}

// A small request as the serving loop would record it.
const serve::AccessRecord kRecord{
    "POST", "/echo/7", 200, 5, 5, std::chrono::microseconds(12), "5b1f0c9a3d2e4f61-1"};

std::int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "ratio": the access entry's time over the plain entry's, blocks alternated
// so that a load change on a shared machine hits both alike.
void BM_AccessEntryAgainstInfoEntry(benchmark::State& state) {
  constexpr int kBlock = 256;
  static logger::Log& log = benchLogger("bench-access", logger::INFO);
  std::int64_t plainNanos = 0;
  std::int64_t accessNanos = 0;
  for (auto _ : state) {
    const std::int64_t t0 = threadCpuNanos();
    for (int i = 0; i < kBlock; ++i) log.Info("notes-plugin", "Starting %s", {"NOTES-PLUGIN"});
    const std::int64_t t1 = threadCpuNanos();
    for (int i = 0; i < kBlock; ++i) serve::LogAccess(log, kRecord);
    const std::int64_t t2 = threadCpuNanos();
    plainNanos += t1 - t0;
    accessNanos += t2 - t1;
  }
  state.counters["ratio"] = plainNanos > 0 ? static_cast<double>(accessNanos) / plainNanos : 0;
  state.counters["access_ns"] =
      static_cast<double>(accessNanos) / (static_cast<double>(state.iterations()) * kBlock);
}
BENCHMARK(BM_AccessEntryAgainstInfoEntry);

void BM_AccessEntryOff(benchmark::State& state) {
  static logger::Log& log = benchLogger("bench-access-off", logger::WARN);
  for (auto _ : state) serve::LogAccess(log, kRecord);
}
BENCHMARK(BM_AccessEntryOff);

// Serves `wire` once and returns the thread's CPU nanoseconds it took.
std::int64_t serveOnce(const std::string& wire, const serve::ServeOptions& options) {
  static protocol::Route echo{"POST /echo/{id}",
                              [](protocol::Request& req) -> serve::HandlerResult {
                                auto [text, err] = serve::BodyText(req);
                                if (err) return {nullptr, err};
                                return serve::TextResponse(protocol::Ok, text);
                              }};
  auto out = std::make_shared<base::StringOutputStream>();
  http::serverHTTP server(std::make_shared<base::StringInputStream>(wire), out);
  const std::int64_t t0 = threadCpuNanos();
  protocol::Route* routes[] = {&echo};
  if (serve::Serve(server, routes, options)) std::abort();
  return threadCpuNanos() - t0;
}

// "ratio": the loop's time per small request with the access log on over
// its time with it off, the two alternated per block of requests; the
// entries go to /dev/null through the process logger.
void BM_SmallRequestsAccessLogOnOverOff(benchmark::State& state) {
  constexpr int kRequests = 2000;
  std::string wire;
  const std::string body(64, 'x');
  for (int i = 0; i < kRequests; ++i) {
    wire += "POST /echo/7 HTTP/1.1\r\nHost: plugin\r\nContent-Length: 64\r\n\r\n" + body;
  }
  static bool once = [] {
    logger::Log& log = logger::Get();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    log.SetWriter(std::make_shared<base::FdOutputStream>(fd));
    return true;
  }();
  (void)once;
  serve::ServeOptions off;
  off.StopOnSigterm = false;
  serve::ServeOptions on = off;
  on.AccessLog = true;
  std::int64_t offNanos = 0;
  std::int64_t onNanos = 0;
  for (auto _ : state) {
    offNanos += serveOnce(wire, off);
    onNanos += serveOnce(wire, on);
  }
  state.counters["ratio"] = offNanos > 0 ? static_cast<double>(onNanos) / offNanos : 0;
  state.counters["off_ns_per_request"] =
      static_cast<double>(offNanos) / (static_cast<double>(state.iterations()) * kRequests);
}
BENCHMARK(BM_SmallRequestsAccessLogOnOverOff)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
