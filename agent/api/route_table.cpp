#include "api/route_table.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/site_guard.h"

namespace kv::api {

void RouteTable::handle(std::string path, Handler handler, Work work) {
  routes_.push_back({std::move(path), std::move(handler), {}, work});
}

void RouteTable::handleLater(std::string path, LaterHandler handler) {
  routes_.push_back({std::move(path), {}, std::move(handler)});
}

void RouteTable::fallback(Handler handler) { fallback_ = std::move(handler); }

void RouteTable::allowNames(HomeNames names) { names_ = std::move(names); }

bool RouteTable::refuse(const Request& req, Response& res) const {
  // The API has no login: without these a web page visited by anyone on the
  // home network could make their browser change settings, read the Wi-Fi
  // password or reboot. The panel's files are served whatever the Host.
  const bool api = req.path.starts_with("/api/");
  // The machine's own name is looked up only for a name no home network uses.
  const auto foreign = [this](const std::string& host) {
    return isForeignHost(host, "", names_) && isForeignHost(host, localHostName(), names_);
  };
  const bool foreignHost = api && foreign(req.header("Host"));
  if (!foreignHost && !isCrossSiteWrite(req)) return false;
  Json reply{{"error", "запрос с чужого сайта отклонён"}};
  // Under a name the guard does not know, the panel loads but its every
  // call fails: the address the request came in on is one that works.
  if (foreignHost && !req.localAddress.empty()) {
    reply["address"] = req.localAddress;
    reply["hint"] = "Роутер принимает команды только по адресам домашней сети. Откройте панель по адресу http://" +
                    req.localAddress + "/";
  }
  writeJSON(res, 403, reply);
  return true;
}

const RouteTable::Route* RouteTable::find(const std::string& path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool RouteTable::answerAtOnce(const Request& head, Response& res) const {
  if (refuse(head, res)) return true;
  if (find(head.path) != nullptr) return false;
  if (fallback_) fallback_(head, res);
  return true;
}

bool RouteTable::answerLater(const Request& req, Response& res, const Later& later) const {
  const Route* route = find(req.path);
  if (route == nullptr || !route->later) return false;
  if (refuse(req, res)) {
    later.finish();
    return true;
  }
  route->later(req, res, later);
  return true;
}

void RouteTable::dispatch(const Request& req, Response& res) const {
  if (refuse(req, res)) return;
  const Route* route = find(req.path);
  if (route == nullptr) {
    if (fallback_) fallback_(req, res);
    return;
  }
  if (route->handler) {
    route->handler(req, res);
    return;
  }
  // Answered later, waited for here: its work runs on this thread. The
  // flag outlives this call, as the handler may keep copies of the Later.
  struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto finished = std::make_shared<Finished>();
  const Later later{[](std::function<void()> task) { task(); },
                    [finished] {
                      std::lock_guard lock(finished->mu);
                      finished->done = true;
                      finished->cv.notify_all();
                    }};
  route->later(req, res, later);
  std::unique_lock lock(finished->mu);
  finished->cv.wait(lock, [&] { return finished->done; });
}

bool RouteTable::outbound(const Request& head) const {
  const Route* route = find(head.path);
  return route != nullptr && route->handler && route->work == Work::Outbound;
}

std::vector<std::string> RouteTable::paths() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.path);
  return out;
}

}  // namespace kv::api
