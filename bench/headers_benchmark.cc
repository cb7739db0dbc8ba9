// The header work of one small request: five canonical fields filed in
// arrival order, the look-ups the serving loop and a handler make (three
// present, two missing), one walk in key order, then the map emptied. The
// flat protocol::Headers, fresh and recycled, against the std::map it
// replaced, fresh and recycled. Then look-ups alone among n keys, to place
// the switch from scanning to binary search.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "vesh/protocol/protocol.h"

namespace {

// The map the flat headers replaced, with the operations used here.
using MapHeaders = std::map<std::string, std::vector<std::string>>;

constexpr std::pair<std::string_view, std::string_view> kFields[] = {
    {"User-Agent", "bench/1.0"},
    {"Accept", "*/*"},
    {"Content-Type", "application/octet-stream"},
    {"X-Request-Id", "req-12345"},
    {"Content-Length", "64"},
};
constexpr std::string_view kLookups[] = {"Content-Length", "Transfer-Encoding", "Content-Type",
                                         "Connection", "X-Request-Id"};

std::vector<std::string>* findIn(MapHeaders& h, std::string_view key) {
  const auto it = h.find(std::string(key));
  return it == h.end() ? nullptr : &it->second;
}
std::vector<std::string>* findIn(protocol::Headers& h, std::string_view key) {
  return h.FindValues(key);
}
std::vector<std::string>& fileIn(MapHeaders& h, std::string_view key) {
  return h[std::string(key)];
}
std::vector<std::string>& fileIn(protocol::Headers& h, std::string_view key) { return h[key]; }
void empty(MapHeaders& h) { h.clear(); }
void empty(protocol::Headers& h) { h.Clear(); }

template <typename H>
std::size_t oneRequest(H& h) {
  for (const auto& [key, value] : kFields) fileIn(h, key).emplace_back(value);
  std::size_t found = 0;
  for (std::string_view key : kLookups) found += findIn(h, key) != nullptr;
  for (const auto& [key, values] : h) found += key.size() + values.size();
  return found;
}

template <typename H>
void BM_OneRequestFresh(benchmark::State& state) {
  for (auto _ : state) {
    H h;
    benchmark::DoNotOptimize(oneRequest(h));
  }
}

template <typename H>
void BM_OneRequestRecycled(benchmark::State& state) {
  H h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(oneRequest(h));
    empty(h);
  }
}

BENCHMARK(BM_OneRequestFresh<MapHeaders>);
BENCHMARK(BM_OneRequestFresh<protocol::Headers>);
BENCHMARK(BM_OneRequestRecycled<MapHeaders>);
BENCHMARK(BM_OneRequestRecycled<protocol::Headers>);

// Look-ups among n keys shaped like header names, half of them missing.
template <typename H>
void BM_Lookup(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  H h;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    keys.push_back("X-Header-" + std::to_string(i * 7919 % 1000));
    if (i % 2 == 0) fileIn(h, keys.back()).emplace_back("v");
  }
  std::size_t found = 0;
  for (auto _ : state) {
    for (const std::string& key : keys) found += findIn(h, key) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

BENCHMARK(BM_Lookup<MapHeaders>)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_Lookup<protocol::Headers>)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
