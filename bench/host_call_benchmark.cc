// Round trips through the host library to the echo plugin, one at a time and
// pipelined, against a minimal C client (host_call_floor.c) that sends the
// same requests to its own echo plugin: the whole request file in one
// write, then reads until every answer is in. The two sides alternate in
// blocks inside one benchmark, so that load on the shared machine hits both
// alike; "ratio" is the host's rate over the floor's.
//
//   build/bench/host_call_benchmark --benchmark_repetitions=9
//     --benchmark_report_aggregates_only=true
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host_call_floor.h"
#include "vesh/host/host.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBody = "0123456789abcdef";

host::Request echoRequest() { return {"POST", "/echo/1", {}, kBody, nullptr}; }

// The bytes the host sends for echoRequest(), with ids of the same length.
std::string floorRequests(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0123456789abcdef-%06zu", i);
    out += "POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: " + std::string(id) +
           "\r\nTE: trailers\r\nContent-Length: 16\r\n\r\n" + kBody;
  }
  return out;
}

// Sends `count` requests keeping up to `window` in flight; false on a failure.
bool hostRun(host::Plugin& plugin, std::size_t count, std::size_t window) {
  static const host::Request request = echoRequest();
  std::size_t sent = 0;
  for (std::size_t received = 0; received < count; ++received) {
    for (; sent < count && sent - received < window; ++sent) {
      if (plugin.Send(request).err) return false;
    }
    auto [res, err] = plugin.Receive();
    if (err || res.Status != 200 || res.Body != kBody) return false;
  }
  return true;
}

// range(0): requests in flight on the host's side (1: one at a time; the
// floor then also waits for each answer before the next request).
void BM_EchoRoundTripsAgainstCClient(benchmark::State& state) {
  // As a host agent does (and vesh-call): a plugin that has gone shows up as
  // a failed write, not as a signal that ends the host.
  std::signal(SIGPIPE, SIG_IGN);
  const auto window = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = window == 1 ? 200 : 2000;
  host::PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = ECHO_CONFIG;
  host::Plugin plugin(o);
  floor_client floor{};
  if (plugin.Start() || floor_start(&floor, ECHO_PLUGIN, ECHO_CONFIG) != 0) {
    state.SkipWithError("cannot start echo-plugin");
    return;
  }
  const std::string file = floorRequests(window == 1 ? 1 : batch);
  const auto floorRun = [&] {
    if (window > 1) return floor_exchange(&floor, file.data(), file.size(), batch) == 0;
    for (std::size_t i = 0; i < batch; ++i) {
      if (floor_exchange(&floor, file.data(), file.size(), 1) != 0) return false;
    }
    return true;
  };
  double hostSeconds = 0, floorSeconds = 0;
  bool hostFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool host = (side == 0) == hostFirst;
      const Clock::time_point start = Clock::now();
      const bool ok = host ? hostRun(plugin, batch, window) : floorRun();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        state.SkipWithError(host ? "host round trips failed" : "C client failed");
        break;
      }
      (host ? hostSeconds : floorSeconds) += seconds;
    }
    hostFirst = !hostFirst;
  }
  floor_stop(&floor);
  const double requests = static_cast<double>(state.iterations() * batch);
  state.counters["host/s"] = requests / hostSeconds;
  state.counters["floor/s"] = requests / floorSeconds;
  state.counters["ratio"] = floorSeconds / hostSeconds;
}
BENCHMARK(BM_EchoRoundTripsAgainstCClient)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(64)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
