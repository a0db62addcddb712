// Profile patch throughput: the mihomo text patch on a generated 4 MiB
// profile and the sing-box JSON patch on a profile with 500 outbounds (the
// resolver answers from memory, so only the patch is measured).
#include <benchmark/benchmark.h>

#include <string>

#include "subscription/mihomo_profile.h"
#include "subscription/singbox_profile.h"

namespace {

std::string mihomoProfile(size_t size) {
  std::string p =
      "mixed-port: 7890\nmode: rule\nsecret: x\nexternal-controller: 0.0.0.0:9090\nlog-level: info\nproxies:\n";
  for (int i = 0; p.size() < size * 3 / 4; ++i) {
    std::string n = std::to_string(i);
    p += "  - name: \"🇳🇱 Нидерланды " + n + "\"\n    type: vless\n    server: 203.0.113." + std::to_string(i % 250) +
         "\n    port: 443\n    uuid: 6f1c2b1e-3d4a-4b5c-9d8e-1a2b3c4d5e6f\n    tls: true\n";
  }
  p += "proxy-groups:\n  - name: \"🚀 KELVANOR VPN\"\n    type: select\n    proxies:\n";
  p += "rules:\n";
  while (p.size() < size) p += "  - DOMAIN-SUFFIX,example-domain-for-bench.com,🚀 KELVANOR VPN\n";
  return p;
}

std::string singboxProfile(int outbounds) {
  std::string p = R"({"log":{"level":"info"},"dns":{"servers":[{"tag":"r","address":"https://1.1.1.1/dns-query"}]},)"
                  R"("inbounds":[{"type":"tun","tag":"tun-in","inet4_address":"172.19.0.1/30"}],"outbounds":[)";
  for (int i = 0; i < outbounds; ++i) {
    std::string n = std::to_string(i);
    std::string server = i % 5 == 0 ? "node" + n + ".example" : "198.51.100." + std::to_string(i % 250);
    p += R"({"type":"vless","tag":"Узел )" + n + R"(","server":")" + server +
         R"(","server_port":443,"uuid":"6f1c2b1e-3d4a-4b5c-9d8e-1a2b3c4d5e6f","flow":"xtls-rprx-vision",)"
         R"("tls":{"enabled":true,"server_name":"n)" + n + R"(.example.net","utls":{"enabled":true,"fingerprint":"chrome"}}},)";
  }
  p += R"({"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}],)"
       R"("route":{"rules":[{"protocol":"dns","outbound":"dns-out"}],"final":"direct"},"experimental":{"cache_file":{"enabled":true}}})";
  return p;
}

void BM_PatchMihomoYAML(benchmark::State& state) {
  const std::string profile = mihomoProfile(4u << 20);
  kv::MihomoExtras extras{true, {{"192.168.1.20", "global"}}, {{"example.com", "vpn"}}};
  for (auto _ : state) {
    std::string out = kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "secret", "smart", &extras);
    benchmark::DoNotOptimize(out.data());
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
    auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "secret", "smart");
    benchmark::DoNotOptimize(out);
  }
  kv::setHostResolver({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(profile.size()));
  state.counters["profile_bytes"] = static_cast<double>(profile.size());
}
BENCHMARK(BM_PatchSingboxJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
