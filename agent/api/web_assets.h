// The panel files, embedded into the program at build time.
#pragma once

#include <string_view>
#include <vector>

namespace kv::web {

struct Asset {
  std::string_view name;  // "index.html", "app.js", "style.css", "favicon.svg"
  std::string_view data;
  std::string_view gzip;  // the same bytes gzip-compressed
  std::string_view etag;  // "\"<hex>\"": names this content (of either form)
};

const std::vector<Asset>& assets();

}  // namespace kv::web
