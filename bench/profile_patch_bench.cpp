// Profile patch throughput: the mihomo text patch on a generated 4 MiB
// profile and the sing-box JSON patch on a profile with 500 outbounds (the
// resolver answers from memory, so only the patch is measured).
#include <benchmark/benchmark.h>

#include <string>

#include "profiles.h"
#include "subscription/mihomo_profile.h"
#include "subscription/singbox_profile.h"

namespace {

using kvbench::mihomoProfile;
using kvbench::singboxProfile;

void BM_PatchMihomoYAML(benchmark::State& state) {
  const std::string profile = mihomoProfile(4u << 20);
  kv::MihomoExtras extras{true, {{"192.168.1.20", "global"}}, {{"example.com", "vpn"}}};
  for (auto _ : state) {
    auto out = kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "secret", "smart", &extras);
    if (!out) state.SkipWithError(out.error().text.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(profile.size()));
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
}
BENCHMARK(BM_PatchMihomoYAML)->Unit(benchmark::kMillisecond);

void BM_PatchSingboxJSON(benchmark::State& state) {
  const std::string profile = singboxProfile(500);
  kv::setHostResolver([](const std::string& host) -> kv::Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113." + std::to_string(host.size())};
  });
  for (auto _ : state) {
    auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "secret", "smart", "/etc/kelvanor");
    benchmark::DoNotOptimize(out);
  }
  kv::setHostResolver({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(profile.size()));
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
}
BENCHMARK(BM_PatchSingboxJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
