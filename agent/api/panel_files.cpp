#include "api/panel_files.h"

#include "api/web_assets.h"

namespace kv::api {

std::string contentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

namespace {
void notFound(Response& res) {
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}
}  // namespace

void servePanelFile(const Request& req, Response& res) {
  if (req.path == "/index.html") {
    res.status = 301;
    res.setHeader("Location", "/");
    return;
  }
  std::string_view name = req.path == "/" ? "index.html" : std::string_view(req.path).substr(1);
  if (req.path.empty() || req.path[0] != '/') {
    notFound(res);
    return;
  }
  for (const auto& asset : web::assets()) {
    if (asset.name == name) {
      res.status = 200;
      res.setHeader("Content-Type", contentTypeFor(asset.name));
      res.body.assign(asset.data);
      return;
    }
  }
  notFound(res);
}

}  // namespace kv::api
