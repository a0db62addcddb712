// MihomoManager owns the proxy core: it writes the core's profile, starts and
// stops the core (as a child process, or through an init.d script in service
// mode), opens the firewall for the TUN device, keeps the core's recent
// output lines, and talks to the core's Clash-style REST controller.
//
// Texts of this class call the core "mihomo" whichever core runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "proxy/tun_firewall.h"

namespace kv {

inline constexpr const char* kTunDevice = "kv-tun";
inline constexpr const char* kTargetGroup = "🚀 KELVANOR VPN";

// One member of the main selector group as the panel sees it.
struct ProxyInfo {
  std::string Name;
  std::string Type;
  long long DelayMs = 0;
  bool operator==(const ProxyInfo&) const = default;
};

// The main selector group as the panel sees it.
struct ProxyGroupView {
  std::string Group;
  std::string Now;
  std::vector<ProxyInfo> Proxies;
};

// What the status reply asks the core: whether it runs and, when it does,
// its main selector group (none when that cannot be read).
struct CoreLook {
  bool running = false;
  std::optional<ProxyGroupView> group;
};

// The answer of a controller request.
struct APIResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was cut at the client's cap: never parse it
};

// Splits the core's output into lines. Each Write handles one chunk on its
// own: a line that arrives in two chunks becomes two lines. Pieces that are
// blank after trimming are dropped; the others go to onLine untrimmed.
struct logWriter {
  std::function<void(std::string_view line)> onLine;
  // Always consumes the whole chunk.
  Result<size_t> Write(std::string_view chunk) const;
};

// "http://" + addr unless addr already starts with "http://" or "https://"
// (case-sensitive).
std::string controllerBase(const std::string& addr);
// Percent-escapes one URL path segment: letters, digits and "-_.~$&+:=@"
// stay, every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);
// Percent-escapes a query value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string escapeQueryValue(std::string_view s);
// Picks the main selector group out of a GET /proxies answer: a Selector
// whose key contains "KELVANOR" (in upper case) wins, else any selector
// other than "GLOBAL".
Result<ProxyGroupView> parseMainGroup(std::string_view proxiesJson);
// A latency answer: a JSON object of member name to integer delay.
Result<std::map<std::string, long long>> parseDelays(std::string_view json);

class MihomoManager {
 public:
  // Only the exact text "singbox" selects sing-box; anything else is mihomo.
  MihomoManager(const std::string& core, const std::string& binaryPath, const std::string& workDir,
                const std::string& controllerAddr, const std::string& secret);
  ~MihomoManager();
  MihomoManager(const MihomoManager&) = delete;
  MihomoManager& operator=(const MihomoManager&) = delete;

  // Set once right after construction; empty means direct mode.
  std::string ServiceCmd;

  const std::string CoreType;  // "mihomo" or "singbox"
  const std::string BinaryPath;
  const std::string WorkDir;
  const std::string ConfigPath;  // WorkDir + "/config.yaml" or "/config.json"
  const std::string ControllerAddr;
  const std::string Secret;

  // Writes the profile atomically, keeping the previous one as ".bak".
  // Overlapping writes are serialised.
  Status WriteConfigAtomic(std::string_view profile);
  // Starts the core, or restarts it when this manager started it before.
  Status Start();
  Status Stop();
  // The agent is ending (SIGTERM, SIGINT): no Start runs from now on, and in
  // direct mode the core is stopped through Stop, which also removes the
  // firewall openings. A core of service mode belongs to its init script and
  // keeps running.
  Status Shutdown();
  // Direct mode, once at start-up before the first Start: stops every core
  // still running this manager's exact command line, left behind by an
  // earlier agent that ended without stopping it (an agent older than the
  // parent-death tie, or a core that shed the tie), so the core this agent
  // starts is the only one. Each is noted in the log ring; returns how many
  // were stopped. Service mode leaves the core to the init.d script.
  int StopLeftoverCores();
  // The newest n lines of the log ring (all of them for n <= 0 or n >= size).
  std::vector<std::string> RecentLogs(int n) const;

  // Controller client: one request each, no lock, 5-second limit.
  Result<APIResponse> doAPI(const std::string& method, const std::string& path,
                            const std::optional<std::string>& body) const;
  bool IsRunning() const;
  // IsRunning() and GetMainProxies() for the status reply, both asked side
  // by side: the group counts only when the core runs.
  CoreLook LookAtCore() const;
  Status SetMode(const RouterMode& mode) const;
  Result<ProxyGroupView> GetMainProxies() const;
  Status SelectProxy(const std::string& group, const std::string& name) const;
  Result<std::map<std::string, long long>> PingGroup(const std::string& group) const;

  // Adds one line to the ring (trimmed, prefixed with the local time of day).
  void appendLog(std::string_view line);

  static constexpr int logLimit = 120;

  // The core's command line (argv[0] is BinaryPath) and the entries appended
  // to the agent's environment, for CoreType.
  std::vector<std::string> coreArgs() const;
  std::vector<std::string> coreEnv() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
