// The main selector group: its members, the choice of one, a latency test.
#include "api/error_hints.h"
#include "api/server.h"

namespace kv::api {

namespace {
OrderedJson groupView(const ProxyGroupView& g) {
  OrderedJson proxies = OrderedJson::array();
  for (const auto& p : g.Proxies) {
    OrderedJson item = OrderedJson::object();
    item["name"] = p.Name;
    item["type"] = p.Type;
    item["delay_ms"] = p.DelayMs;
    proxies.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["group"] = g.Group;
  out["now"] = g.Now;
  out["proxies"] = std::move(proxies);
  return out;
}
}  // namespace

void Server::handleProxies(const Request& /*req*/, Response& res) {
  auto group = mihomo.GetMainProxies();
  if (!group) {
    writeFailure(res, 503, group.error().text, group.error(), Peer::Core, hintContext());
    return;
  }
  writeJSON(res, 200, groupView(*group));
}

void Server::handleProxySelect(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  std::string group, name;
  bool ok = false;
  if (auto obj = RequestObject::decode(req.body)) {
    auto g = obj->getString("group");
    auto n = obj->getString("name");
    if (g && n && *g && *n) {
      group = **g;
      name = **n;
      ok = !group.empty() && !name.empty();
    }
  }
  if (!ok) {
    writeError(res, 400, "укажите group и name");
    return;
  }
  if (auto st = mihomo.SelectProxy(group, name); !st) {
    writeFailure(res, 502, st.error().text, st.error(), Peer::Core, hintContext());
    return;
  }
  state.update([&](StateData& s) {
    s.SelectedGroup = group;
    s.SelectedProxy = name;
  });
  if (auto saved = saveState(); !saved) return writeError(res, 500, saved.error().text);
  writeJSON(res, 200, Json{{"ok", true}, {"selected", name}});
}

void Server::handleProxyPing(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  auto group = mihomo.GetMainProxies();
  if (!group) {
    writeFailure(res, 503, group.error().text, group.error(), Peer::Core, hintContext());
    return;
  }
  auto delays = mihomo.PingGroup(group->Group);
  if (!delays) {
    writeFailure(res, 502, delays.error().text, delays.error(), Peer::Core, hintContext());
    return;
  }
  Json d = Json::object();
  for (const auto& [member, ms] : *delays) d[member] = ms;
  writeJSON(res, 200, Json{{"delays", std::move(d)}, {"ok", true}});
}

}  // namespace kv::api
