#include "api/router.h"

#include "api/http_server.h"

namespace kv::api {

void Router::handle(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

void Router::dispatch(const Request& req, Response& res) const {
  // The API has no login: without this a web page visited by anyone on the
  // home network could make their browser change settings or reboot.
  if (isCrossSiteWrite(req)) {
    writeError(res, 403, "запрос с чужого сайта отклонён");
    return;
  }
  for (const auto& [path, handler] : routes_) {
    if (path == req.path) {
      handler(req, res);
      return;
    }
  }
  if (fallback_) fallback_(req, res);
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.first);
  return out;
}

}  // namespace kv::api
