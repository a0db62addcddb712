// The one-tap health check: each item a verdict in plain Russian, with the
// action that fixes it where one exists. The judging is pure (these
// functions); the probes that feed them run side by side in the handler.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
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

// One address of a name, as getaddrinfo gave it.
struct ResolvedAddress {
  int family = 0, socktype = 0, protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using Resolver = std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** found)>;
// The stream addresses of host:port, resolved on a worker thread of its
// own that is left behind once `limit` has passed: its answer is then
// dropped (and freed by the worker), and the error says the name did not
// resolve in time. The resolver stays reachable by the worker however long
// it takes.
Result<std::vector<ResolvedAddress>> resolveWithin(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit, Resolver resolver = ::getaddrinfo);

// Runs probes side by side, each on a thread of its own, and answers the
// result of each that ended by the deadline; one still running then is
// answered by its late item, its thread left to end by itself (every probe's
// calls are bounded) and joined by a later run or the runner's end.
class ProbeRunner {
 public:
  struct Probe {
    std::function<HealthItem()> run;
    HealthItem late;
  };
  ProbeRunner() = default;
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;
  ~ProbeRunner();
  std::vector<HealthItem> run(std::vector<Probe> probes, std::chrono::steady_clock::time_point deadline);

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Running> threads_;
};

// The item of a probe that did not end in time.
HealthItem lateItem(const char* id, const std::string& what, std::chrono::milliseconds limit);

// The text for support: one line per item, then the log lines, with the
// controller's secret, the subscription links and their tokens taken out.
std::string healthReport(const std::vector<HealthItem>& items, const std::vector<std::string>& logs,
                         const StateData& s);

}  // namespace kv::api
