#include "api/server.h"

#include <cstdlib>

#include "api/panel_files.h"
#include "core/log.h"
#include "router/update_restart.h"

namespace kv::api {

Server::Server(State& s, MihomoManager& m)
    : state(s),
      mihomo(m),
      exitProcess([](int code) { std::_Exit(code); }),
      // The core and its firewall openings go with the old image; the new
      // one starts the core again.
      replaceProcess([&m](const std::string& program) {
        (void)m.Stop();
        if (auto st = ota::replaceProcess(program); !st) log::line("restart: " + st.error().text);
      }) {}

Server::~Server() { stopBackgroundTasks(); }

void Server::registerRoutes(RouteTable& routes) {
  using Method = void (Server::*)(const Request&, Response&);
  struct Route {
    const char* path;
    Method handler;
  };
  routes.handleLater("/api/status",
                     [this](const Request& req, Response& res, const Later& later) { handleStatus(req, res, later); });
  static const std::vector<Route> table = {
      {"/api/activate", &Server::handleActivate},
      {"/api/toggle", &Server::handleToggle},
      {"/api/mode", &Server::handleMode},
      {"/api/proxies", &Server::handleProxies},
      {"/api/proxies/select", &Server::handleProxySelect},
      {"/api/proxies/ping", &Server::handleProxyPing},
      {"/api/subscription/update", &Server::handleSubUpdate},
      {"/api/diagnostics", &Server::handleDiagnostics},
      {"/api/metrics", &Server::handleMetrics},
      {"/api/devices", &Server::handleDevices},
      {"/api/devices/policy", &Server::handleDevicePolicy},
      {"/api/rules", &Server::handleRules},
      {"/api/ipcheck", &Server::handleIPCheck},
      {"/api/ota/update", &Server::handleOTAUpdate},
      {"/api/ota/auto", &Server::handleOTAAuto},
      {"/api/wifi", &Server::handleWifi},
      {"/api/system/reboot", &Server::handleReboot},
      {"/api/reset", &Server::handleReset},
  };
  for (const auto& r : table) {
    routes.handle(r.path, [this, h = r.handler](const Request& req, Response& res) { (this->*h)(req, res); });
  }
  routes.fallback(servePanelFile);
}

bool Server::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(loopMu_);
  return !loopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void Server::startBackgroundTasks(std::chrono::milliseconds refreshInterval, std::chrono::milliseconds otaInterval) {
  loops_.emplace_back([this, refreshInterval] {
    while (sleepFor(refreshInterval)) autoRefreshTick();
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
