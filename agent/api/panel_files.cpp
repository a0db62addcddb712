#include "api/panel_files.h"

#include <cctype>
#include <cstdlib>
#include <optional>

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Calls each(element) for every element of a comma-separated header list.
template <class F>
void forEachListed(std::string_view list, F each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (std::string_view item = trim(list.substr(0, comma)); !item.empty()) each(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"): 1 when absent.
double qualityOf(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      return std::strtod(std::string(trim(p.substr(2))).c_str(), nullptr);
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

// The entity tag of the compressed form: another representation, another tag.
std::string gzipTag(std::string_view tag) {
  std::string out(tag);
  if (out.size() >= 2 && out.back() == '"') out.insert(out.size() - 1, "-gz");
  return out;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  std::optional<double> gzip, any;
  forEachListed(acceptEncoding, [&](std::string_view item) {
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : qualityOf(item.substr(semi + 1));
    if (sameWord(coding, "gzip") || sameWord(coding, "x-gzip")) gzip = q;
    if (coding == "*") any = q;
  });
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

bool matchesTag(std::string_view ifNoneMatch, std::string_view tag) {
  bool matched = false;
  forEachListed(ifNoneMatch, [&](std::string_view item) {
    if (item == "*") matched = true;
    if (item.starts_with("W/")) item.remove_prefix(2);  // If-None-Match compares weakly
    if (item == tag) matched = true;
  });
  return matched;
}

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
    if (asset.name != name) continue;
    const bool gzip = acceptsGzip(req.header("Accept-Encoding"));
    const std::string tag = gzip ? gzipTag(asset.etag) : std::string(asset.etag);
    res.setHeader("Content-Type", contentTypeFor(asset.name));
    // Stored, but asked again before each use: a reload after an update
    // shows the new panel, an unchanged one costs a 304.
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("ETag", tag);
    res.setHeader("Vary", "Accept-Encoding");
    const std::string ifNoneMatch = req.header("If-None-Match");
    if (!ifNoneMatch.empty() && (matchesTag(ifNoneMatch, asset.etag) || matchesTag(ifNoneMatch, gzipTag(asset.etag)))) {
      res.status = 304;
      return;
    }
    res.status = 200;
    if (gzip) {
      res.setHeader("Content-Encoding", "gzip");
      res.body.assign(asset.gzip);
    } else {
      res.body.assign(asset.data);
    }
    return;
  }
  notFound(res);
}

}  // namespace kv::api
