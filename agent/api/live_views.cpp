// The panel's live views and one-tap actions: the core's current rate, a
// restart of the core, and whether the mirror offers a newer program.
#include "api/server.h"
#include "core/log.h"
#include "router/self_update.h"

namespace kv::api {

void Server::handleTraffic(const Request& req, Response& res) {
  if (!requireMethod(req, res, "GET")) return;
  const TrafficMonitor::View view = traffic_.ask();
  Json samples = Json::array();
  for (const auto& s : view.samples) samples.push_back(Json{{"down", s.down}, {"up", s.up}});
  writeJSON(res, 200,
            Json{{"ok", true}, {"up", view.now.up}, {"down", view.now.down}, {"samples", std::move(samples)}});
}

void Server::handleCoreRestart(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  if (!state.Snapshot().Enabled) return writeError(res, 409, "VPN выключен: включите его, чтобы запустить ядро");
  log::line("core restart asked from the panel");
  if (Status st = mihomo.Start(); !st) {
    noteLastError(st.error().text, st.error(), Peer::Core);
    return writeFailure(res, 500, st.error().text, st.error(), Peer::Core, hintContext());
  }
  writeJSON(res, 200, Json{{"ok", true}});
}

void Server::handleOTACheck(const Request& req, Response& res) {
  if (!requireMethod(req, res, "GET")) return;
  auto offer = ota::checkForUpdate();
  if (!offer) {
    return writeFailure(res, 502, "не удалось проверить обновление: " + offer.error().text, offer.error(), Peer::Mirror,
                        hintContext());
  }
  writeJSON(
      res, 200,
      Json{{"ok", true}, {"current", offer->current}, {"version", offer->version}, {"available", offer->available}});
}

}  // namespace kv::api
