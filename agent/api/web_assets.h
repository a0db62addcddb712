// The panel files, embedded into the program at build time.
#pragma once

#include <string_view>
#include <vector>

namespace kv::web {

struct Asset {
  std::string_view name;  // "index.html", "app.js", "style.css"
  std::string_view data;
};

const std::vector<Asset>& assets();

}  // namespace kv::web
