// A pool of 4 echo-plugin processes against one process (a pool of 1, the
// same code path), 8 callers on their own threads each making round trips
// to GET /sleep/10: the handler waits 10 ms, so one process serves about
// 100 requests per second and 4 should serve nearly 4 times as many. The
// two sides alternate inside one benchmark, so that load on the shared
// machine hits both alike; "ratio" is the pool's rate over one process's.
//
//   build/bench/pool_benchmark --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vesh/host/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallers = 8;
constexpr int kCallsEach = 12;

// Every caller's round trips; false on a failure.
bool drive(host::PluginPool& pool) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      host::Request req;
      req.Target = "/sleep/10";
      for (int i = 0; i < kCallsEach; ++i) {
        auto [res, err] = pool.RoundTrip(req);
        if (err || res.Status != 200) ok = false;
      }
    });
  }
  for (auto& t : callers) t.join();
  return ok;
}

void BM_PoolOfFourAgainstOneProcess(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto options = [](int processes) {
    host::PoolOptions o;
    o.Plugin.Executable = ECHO_PLUGIN;
    o.Plugin.ConfigPath = ECHO_CONFIG;
    o.Processes = processes;
    return o;
  };
  host::PluginPool four(options(4));
  host::PluginPool one(options(1));
  if (four.Start() || one.Start()) {
    state.SkipWithError("cannot start echo-plugin");
    return;
  }
  double fourSeconds = 0, oneSeconds = 0;
  bool fourFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool isFour = (side == 0) == fourFirst;
      const Clock::time_point start = Clock::now();
      const bool ok = drive(isFour ? four : one);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        state.SkipWithError("round trips failed");
        break;
      }
      (isFour ? fourSeconds : oneSeconds) += seconds;
    }
    fourFirst = !fourFirst;
  }
  const double requests = static_cast<double>(state.iterations() * kCallers * kCallsEach);
  state.counters["pool4/s"] = requests / fourSeconds;
  state.counters["one/s"] = requests / oneSeconds;
  state.counters["ratio"] = oneSeconds / fourSeconds;
}
BENCHMARK(BM_PoolOfFourAgainstOneProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
