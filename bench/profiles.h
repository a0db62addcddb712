// Generated subscription profiles for the patch benchmarks: realistic shapes
// (flags and Cyrillic in names, a mix of IP and host-name servers) at a
// chosen size, built in memory so no fixture file is needed.
#pragma once

#include <cstddef>
#include <string>

namespace kvbench {

// A mihomo profile of about `size` bytes: three quarters proxies, the main
// selector group, the rest rules.
inline std::string mihomoProfile(size_t size) {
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

namespace detail {
inline std::string singboxOutbound(int i) {
  std::string n = std::to_string(i);
  std::string server = i % 5 == 0 ? "node" + n + ".example" : "198.51.100." + std::to_string(i % 250);
  return R"({"type":"vless","tag":"Узел )" + n + R"(","server":")" + server +
         R"(","server_port":443,"uuid":"6f1c2b1e-3d4a-4b5c-9d8e-1a2b3c4d5e6f","flow":"xtls-rprx-vision",)"
         R"("tls":{"enabled":true,"server_name":"n)" +
         n + R"(.example.net","utls":{"enabled":true,"fingerprint":"chrome"}}},)";
}
inline const char* kSingboxHead =
    R"({"log":{"level":"info"},"dns":{"servers":[{"tag":"r","address":"https://1.1.1.1/dns-query"}]},)"
    R"("inbounds":[{"type":"tun","tag":"tun-in","inet4_address":"172.19.0.1/30"}],"outbounds":[)";
inline const char* kSingboxTail =
    R"({"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}],)"
    R"("route":{"rules":[{"protocol":"dns","outbound":"dns-out"}],"final":"direct"},"experimental":{"cache_file":{"enabled":true}}})";
}  // namespace detail

// A sing-box profile with `outbounds` vless outbounds (every fifth server a
// host name) plus "direct" and "dns-out".
inline std::string singboxProfile(int outbounds) {
  std::string p = detail::kSingboxHead;
  for (int i = 0; i < outbounds; ++i) p += detail::singboxOutbound(i);
  p += detail::kSingboxTail;
  return p;
}

// The same shape grown to at least `size` bytes.
inline std::string singboxProfileOfSize(size_t size) {
  std::string p = detail::kSingboxHead;
  std::string tail = detail::kSingboxTail;
  for (int i = 0; p.size() + tail.size() < size; ++i) p += detail::singboxOutbound(i);
  p += tail;
  return p;
}

// The same shape as large as fits in `size` bytes (the download cap).
inline std::string singboxProfileAtMost(size_t size) {
  std::string p = detail::kSingboxHead;
  std::string tail = detail::kSingboxTail;
  for (int i = 0;; ++i) {
    std::string next = detail::singboxOutbound(i);
    if (p.size() + next.size() + tail.size() > size) break;
    p += next;
  }
  p += tail;
  return p;
}

// A profile of the shape that costs a tree of values the most per byte:
// a list of empty objects filling `size` bytes beside a few outbounds.
inline std::string singboxHostileProfileAtMost(size_t size) {
  std::string p = detail::kSingboxHead;
  for (int i = 0; i < 10; ++i) p += detail::singboxOutbound(i);
  p += R"({"type":"direct","tag":"direct"}],"x":[{})";
  const std::string tail = "]}";
  while (p.size() + 3 + tail.size() <= size) p += ",{}";
  p += tail;
  return p;
}

}  // namespace kvbench
