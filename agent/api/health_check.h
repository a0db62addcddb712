// The one-tap health check: each item a verdict in plain Russian, with the
// action that fixes it where one exists. The judging is pure (these
// functions); the probes that feed them run side by side in the handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace kv::api {

struct HealthItem {
  std::string id;
  std::string status;  // "ok", "warning" or "fault"
  std::string text;
  std::string action;  // "restart_core", "refresh" or ""
};

// The local proxy port of an installed profile: mihomo's top-level
// "mixed-port", else "port"; sing-box's first "mixed" or "http" inbound's
// "listen_port". 0 when there is none.
int profileProxyPort(std::string_view profile, bool singbox);

// The subscription's age and what its server says of it, at `now` (Unix
// seconds): not paired is a fault; an expired or used-up subscription is a
// fault; under 3 days or 10 % left, or a refresh older than a day, a warning.
HealthItem judgeSubscription(const StateData& s, long long now);

// The external IP seen through the VPN and directly: the same address means
// the traffic does not go through the VPN.
HealthItem judgeVpnIP(const std::optional<std::string>& viaVpn, const std::optional<std::string>& direct,
                      const std::string& viaError, const std::string& directError);

// Free flash of the data folder: under 1 MiB a fault (settings and updates
// no longer fit), under 4 MiB a warning.
HealthItem judgeFlash(unsigned long long freeBytes);
// Free memory (what /proc/meminfo leaves available): under 8 MiB a fault,
// under 16 MiB a warning.
HealthItem judgeMemory(long long totalM, long long usedM);

// The text for support: one line per item, then the log lines, with the
// controller's secret, the subscription links and their tokens taken out.
std::string healthReport(const std::vector<HealthItem>& items, const std::vector<std::string>& logs,
                         const StateData& s);

}  // namespace kv::api
