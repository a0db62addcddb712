// Server: the API object. It holds the one State and the one MihomoManager;
// every endpoint handler and both background tasks are its operations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/apply_batch.h"
#include "api/control.h"
#include "api/error_hints.h"
#include "api/health_check.h"
#include "api/http_types.h"
#include "api/route_table.h"
#include "api/shared_round.h"
#include "core/error.h"
#include "core/state.h"
#include "proxy/mihomo_manager.h"
#include "proxy/traffic_monitor.h"

namespace kv::api {

class Server {
 public:
  Server(State& state, MihomoManager& mihomo);
  ~Server();  // stops the background tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  State& state;
  MihomoManager& mihomo;

  // Installs the API routes in table order, then the panel file server.
  void registerRoutes(RouteTable& routes);

  // Activation and refresh.
  void handleActivate(const Request& req, Response& res);
  void handleSubUpdate(const Request& req, Response& res);
  // *unchanged (when given) tells whether the profile in place was kept as it was.
  // With keptWarning a failed download falls back to the last download kept
  // in the data folder (the settings' change still takes effect), and
  // *keptWarning then says the subscription itself was not refreshed.
  Status refreshSubscription(bool* unchanged = nullptr, std::string* keptWarning = nullptr);
  // The profile rebuilt on the current settings (after a change of rules,
  // policies or ad-block) and applied; calls within reapplyQuiet of each
  // other share one rebuild. warning: see refreshSubscription.
  struct Reapplied {
    Status status;
    std::string warning;
  };
  Reapplied reapplyCurrentConfig();
  // Removes the kept download (at reset).
  void forgetKeptDownload();
  static constexpr std::chrono::milliseconds reapplyQuiet{2000};
  static constexpr std::chrono::milliseconds reapplyMost{6000};
  // Records a new profile's failure the core supervisor found (last_error).
  void recordNewProfileFailure(const NewProfileFailure& failure);
  // The controller of a core just started answered: the core takes the
  // saved mode (its profile may hold an older one), in global mode through
  // the main group (MihomoManager::ApplyMode). A failure is logged and
  // recorded (last_error).
  void followSavedMode();
  // One tick of the background refresh; false when the refresh of a paired
  // router failed (it is then tried again sooner, see RefreshSchedule).
  bool autoRefreshTick();

  // Saves the state. A failure is logged ("save state: ...") and comes back
  // as "не удалось сохранить настройки: ..." of kind SaveFailed; the change
  // stays in memory, and the next successful save writes it.
  Status saveState();
  // What the hints of error replies depend on, now (the clock seam, the CA bundle).
  HintContext hintContext() const;
  // Whether the last subscription refresh (on request, in the background or
  // after a change of rules) put a profile in place; true until one fails.
  bool lastRefreshOK() const { return lastRefreshOK_; }
  // The hint and detail of a LastError this agent recorded from a failure
  // (kept in memory: after a restart the text in state.json stands alone).
  struct ErrorNote {
    std::string hint;
    std::string detail;
  };
  void noteLastError(const std::string& text, const Error& cause, Peer peer);
  // The note of `lastError` when it is the text noted last; empty otherwise.
  ErrorNote lastErrorNote(const std::string& lastError) const;

  // Status, switch, mode, reset.
  // Answered later: the poll waits for the round of controller calls in
  // flight, or starts one on a worker.
  void handleStatus(const Request& req, Response& res, const Later& later);
  void handleToggle(const Request& req, Response& res);
  void handleMode(const Request& req, Response& res);
  void handleReset(const Request& req, Response& res);

  // Proxy list, selection, latency.
  void handleProxies(const Request& req, Response& res);
  void handleProxySelect(const Request& req, Response& res);
  void handleProxyPing(const Request& req, Response& res);

  // Rules, device policies, LAN devices.
  void handleDevices(const Request& req, Response& res);
  void handleDevicePolicy(const Request& req, Response& res);
  void handleRules(const Request& req, Response& res);

  // Router services.
  void handleMetrics(const Request& req, Response& res);
  void handleDiagnostics(const Request& req, Response& res);
  void handleIPCheck(const Request& req, Response& res);
  void handleOTAUpdate(const Request& req, Response& res);
  void handleOTAAuto(const Request& req, Response& res);
  void handleWifi(const Request& req, Response& res);
  void handleReboot(const Request& req, Response& res);
  // The core's live rate, a restart of the core from the panel, the update
  // on offer, the health check.
  void handleTraffic(const Request& req, Response& res);
  void handleCoreRestart(const Request& req, Response& res);
  void handleOTACheck(const Request& req, Response& res);
  void handleHealthCheck(const Request& req, Response& res);
  // The monitor behind handleTraffic (tests).
  const TrafficMonitor& traffic() const { return traffic_; }
  // One tick of the nightly update task at the given time.
  void nightlyOTATick(std::chrono::system_clock::time_point now);

  // Background tasks on threads of their own: the refresh on the schedule of
  // RefreshSchedule for refreshInterval (the first one interval after the
  // last refresh, soon when that is longer ago), and the update tick every
  // otaInterval, the first one interval after the start. The shipped
  // program never stops them.
  void startBackgroundTasks(std::chrono::milliseconds refreshInterval, std::chrono::milliseconds otaInterval);
  void stopBackgroundTasks();

  // Seams for tests: the clock of the background tasks, the refresh task's
  // timer (waits the given time; false when the tasks are being stopped),
  // and what ends the process after an installed update. Set them before
  // startBackgroundTasks.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::function<bool(std::chrono::milliseconds)> refreshTimer;
  std::function<void(int)> exitProcess;
  std::chrono::milliseconds restartDelay{600};
  // After an installed update, once the init script (if any) has had its
  // chance: stops the core and replaces the process with the new program;
  // returns only when that fails. restartGrace: how long an agent whose
  // restart script returned waits for the script's stop to end it.
  std::function<void(const std::string& program)> replaceProcess;
  std::chrono::milliseconds restartGrace{15000};
  // Status polls waiting for the round of controller calls another poll
  // started (tests).
  size_t statusWaiters() const { return statusRound_.waiters(); }
  // The health check's reply is sent by then at the latest.
  std::chrono::milliseconds healthDeadline{9000};

 private:
  // Waits up to d; false when the tasks are being stopped.
  bool sleepFor(std::chrono::milliseconds d);
  // Saves the state, then re-applies the subscription (which saves again);
  // the first failed save is the result.
  Reapplied saveAndReapply();
  Reapplied reapplyNow();
  // The status reply from what the core said and the saved state.
  void writeStatus(Response& res, const CoreLook& look) const;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  std::vector<std::thread> loops_;
  std::string otaLastRunDay_;  // touched only by the nightly task's thread
  std::atomic<bool> lastRefreshOK_{true};
  mutable std::mutex noteMu_;
  std::string notedText_;
  ErrorNote note_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  TrafficMonitor traffic_{
      [this](const std::function<void(std::string_view)>& onLine, const std::function<bool()>& keepGoing) {
        return mihomo.StreamTraffic(onLine, keepGoing);
      }};
  ApplyBatch<Reapplied> reapplyBatch_{[this] { return reapplyNow(); }, reapplyQuiet, reapplyMost};
  // Status polls that overlap share one round of controller calls and its reply.
  SharedRound<Response> statusRound_{[this] {
    Response reply;
    writeStatus(reply, mihomo.LookAtCore());
    return reply;
  }};
  // Last: its late probes, which call the core, end before the rest goes.
  ProbeRunner healthProbes_;
};

}  // namespace kv::api
