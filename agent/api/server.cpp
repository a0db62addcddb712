#include "api/server.h"

#include <cstdlib>

#include "api/panel_files.h"
#include "api/refresh_schedule.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "router/update_restart.h"

namespace kv::api {

Server::Server(State& s, MihomoManager& m)
    : state(s),
      mihomo(m),
      refreshTimer([this](std::chrono::milliseconds d) { return sleepFor(d); }),
      exitProcess([](int code) { std::_Exit(code); }),
      // The core and its firewall openings go with the old image; the new
      // one starts the core again.
      replaceProcess([&m](const std::string& program) {
        (void)m.Stop();
        if (auto st = ota::replaceProcess(program); !st) log::line("restart: " + st.error().text);
      }) {
  mihomo.SetNewProfileFailureHandler([this](const NewProfileFailure& f) { recordNewProfileFailure(f); });
  mihomo.SetCoreAnsweredHandler([this] { followSavedMode(); });
}

Status Server::saveState() {
  Status saved = state.Save();
  if (saved) return {};
  log::line("save state: " + saved.error().text);
  return fail(Error("не удалось сохранить настройки: " + saved.error().text, ErrorKind::SaveFailed));
}

HintContext Server::hintContext() const {
  return HintContext{clockBeforeBuild(clock()), !http::caMissingWarning().empty()};
}

void Server::noteLastError(const std::string& text, const Error& cause, Peer peer) {
  ErrorNote note{hintFor(cause, peer, hintContext()), detailOf(text, cause)};
  std::lock_guard lock(noteMu_);
  notedText_ = text;
  note_ = std::move(note);
}

Server::ErrorNote Server::lastErrorNote(const std::string& lastError) const {
  std::lock_guard lock(noteMu_);
  if (lastError.empty() || lastError != notedText_) return {};
  return note_;
}

Server::~Server() {
  mihomo.SetNewProfileFailureHandler(nullptr);
  mihomo.SetCoreAnsweredHandler(nullptr);
  stopBackgroundTasks();
}

void Server::registerRoutes(RouteTable& routes) {
  using Method = void (Server::*)(const Request&, Response&);
  struct Route {
    const char* path;
    Method handler;
    RouteTable::Work work = RouteTable::Work::Local;
  };
  constexpr auto kOutbound = RouteTable::Work::Outbound;
  routes.handleLater("/api/status",
                     [this](const Request& req, Response& res, const Later& later) { handleStatus(req, res, later); });
  static const std::vector<Route> table = {
      {"/api/activate", &Server::handleActivate, kOutbound},
      {"/api/toggle", &Server::handleToggle},
      {"/api/mode", &Server::handleMode},
      {"/api/proxies", &Server::handleProxies},
      {"/api/proxies/select", &Server::handleProxySelect},
      {"/api/proxies/ping", &Server::handleProxyPing},
      {"/api/subscription/update", &Server::handleSubUpdate, kOutbound},
      {"/api/diagnostics", &Server::handleDiagnostics},
      {"/api/metrics", &Server::handleMetrics},
      {"/api/devices", &Server::handleDevices},
      {"/api/devices/policy", &Server::handleDevicePolicy},
      {"/api/rules", &Server::handleRules},
      {"/api/ipcheck", &Server::handleIPCheck, kOutbound},
      {"/api/ota/update", &Server::handleOTAUpdate, kOutbound},
      {"/api/ota/auto", &Server::handleOTAAuto},
      {"/api/wifi", &Server::handleWifi},
      {"/api/system/reboot", &Server::handleReboot},
      {"/api/reset", &Server::handleReset},
      {"/api/traffic", &Server::handleTraffic},
      {"/api/core/restart", &Server::handleCoreRestart},
      {"/api/system/ota/check", &Server::handleOTACheck, kOutbound},
      {"/api/healthcheck", &Server::handleHealthCheck, kOutbound},
  };
  for (const auto& r : table) {
    routes.handle(
        r.path, [this, h = r.handler](const Request& req, Response& res) { (this->*h)(req, res); }, r.work);
  }
  routes.fallback(servePanelFile);
}

bool Server::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(loopMu_);
  return !loopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void Server::startBackgroundTasks(std::chrono::milliseconds refreshInterval, std::chrono::milliseconds otaInterval) {
  loops_.emplace_back([this, refreshInterval] {
    RefreshSchedule schedule(refreshInterval);
    // A profile the core may not start on (one an older agent wrote, with
    // paths outside the core's files) counts as none: it is fetched anew soon.
    const bool usable = pathExists(mihomo.ConfigPath) && mihomo.checkProfilePaths();
    auto wait = schedule.first(state.Snapshot().SubUpdatedAt, usable, clock());
    while (refreshTimer(wait)) wait = schedule.after(autoRefreshTick());
  });
  loops_.emplace_back([this, otaInterval] {
    while (sleepFor(otaInterval)) nightlyOTATick(clock());
  });
}

void Server::stopBackgroundTasks() {
  {
    std::lock_guard lock(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
}

}  // namespace kv::api
