#include "api/route_table.h"

#include "api/site_guard.h"

namespace kv::api {

void RouteTable::handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void RouteTable::fallback(Handler handler) { fallback_ = std::move(handler); }

bool RouteTable::refuse(const Request& req, Response& res) const {
  // The API has no login: without these a web page visited by anyone on the
  // home network could make their browser change settings, read the Wi-Fi
  // password or reboot. The panel's files are served whatever the Host.
  const bool api = req.path.starts_with("/api/");
  // The machine's own name is looked up only for a name no home network uses.
  const auto foreign = [](const std::string& host) {
    return isForeignHost(host, "") && isForeignHost(host, localHostName());
  };
  if ((api && foreign(req.header("Host"))) || isCrossSiteWrite(req)) {
    writeError(res, 403, "запрос с чужого сайта отклонён");
    return true;
  }
  return false;
}

const RouteTable::Handler* RouteTable::find(const std::string& path) const {
  for (const auto& [p, handler] : routes_) {
    if (p == path) return &handler;
  }
  return nullptr;
}

bool RouteTable::answerAtOnce(const Request& head, Response& res) const {
  if (refuse(head, res)) return true;
  if (find(head.path) != nullptr) return false;
  if (fallback_) fallback_(head, res);
  return true;
}

void RouteTable::dispatch(const Request& req, Response& res) const {
  if (refuse(req, res)) return;
  if (const Handler* handler = find(req.path)) {
    (*handler)(req, res);
    return;
  }
  if (fallback_) fallback_(req, res);
}

std::vector<std::string> RouteTable::paths() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.first);
  return out;
}

}  // namespace kv::api
