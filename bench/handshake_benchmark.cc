// What the handshake at Start costs, against what a host would pay without
// it to learn a plugin's version: starting the executable a second time and
// asking it (GET /version). Four sides alternate in every round, so that
// load on the shared machine hits them alike; the counters are medians.
//
//   plain_ms      Start, GET /health, Stop
//   probed_ms     Start with the probe, GET /health, Stop
//   second_run_ms Start, GET /version, Stop: the executable run once more
//   rtt_us        one GET /health round trip to a running plugin
//   warm_hs_us    one handshake round trip to a running plugin
//   handshake_us  what the probe adds to start-up: the median of probed
//                 minus plain within each round (the pair shares the
//                 machine's load, which moves the totals by milliseconds)
//   round_trips   handshake_us / warm_hs_us: the handshake is one exchange,
//                 but the first in a fresh process, whose code paths
//                 (version record, JSON writer) are cold
//   ratio         second_run_ms / handshake_us (at least 25)
//
//   build/bench/handshake_benchmark
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vesh/host/host.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

host::PluginOptions echoPlugin(bool probe) {
  host::PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = ECHO_CONFIG;
  o.Probe.Enabled = probe;
  o.Probe.Name = "echo-plugin";
  return o;
}

// Milliseconds of one start, request to `target` and stop; negative on a
// failure.
double startAsk(bool probe, const std::string& target) {
  const Clock::time_point start = Clock::now();
  host::Plugin plugin(echoPlugin(probe));
  if (plugin.Start()) return -1;
  host::Request r;
  r.Target = target;
  auto [res, err] = plugin.RoundTrip(r);
  if (err || res.Status != 200) return -1;
  plugin.Stop();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_HandshakeAgainstASecondRun(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  host::Plugin warm(echoPlugin(false));
  if (warm.Start()) {
    state.SkipWithError("cannot start echo-plugin");
    return;
  }
  host::Request health;
  health.Target = "/health";
  host::Request handshake{"OPTIONS", "*", {{"Vesh-Protocol", "1"}}, {}, nullptr, {}};
  std::vector<double> plain, probed, second, rtt, warmHandshake;
  int turn = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      switch ((i + turn) % 4) {
        case 0: plain.push_back(startAsk(false, "/health")); break;
        case 1: probed.push_back(startAsk(true, "/health")); break;
        case 2: second.push_back(startAsk(false, "/version")); break;
        case 3:
          for (int k = 0; k < 20; ++k) {
            const bool hs = k % 2 == 1;
            const Clock::time_point start = Clock::now();
            auto [res, err] = warm.RoundTrip(hs ? handshake : health);
            const std::chrono::duration<double, std::micro> took = Clock::now() - start;
            (hs ? warmHandshake : rtt).push_back(!err && res.Status == 200 ? took.count() : -1);
          }
          break;
      }
    }
    ++turn;
    for (const auto* v : {&plain, &probed, &second, &rtt, &warmHandshake}) {
      if (!v->empty() && v->back() < 0) {
        state.SkipWithError("a start or a request failed");
        return;
      }
    }
  }
  std::vector<double> added;
  for (std::size_t i = 0; i < plain.size() && i < probed.size(); ++i) {
    added.push_back((probed[i] - plain[i]) * 1000);
  }
  const double handshakeUs = median(added);
  state.counters["plain_ms"] = median(plain);
  state.counters["probed_ms"] = median(probed);
  state.counters["second_run_ms"] = median(second);
  state.counters["rtt_us"] = median(rtt);
  state.counters["warm_hs_us"] = median(warmHandshake);
  state.counters["handshake_us"] = handshakeUs;
  state.counters["round_trips"] = handshakeUs / median(warmHandshake);
  state.counters["ratio"] = median(second) * 1000 / handshakeUs;
}
BENCHMARK(BM_HandshakeAgainstASecondRun)->Iterations(201)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
