#include "core/core_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/fs_root.h"
#include "core/platform.h"

namespace kv {

std::string defaultSingboxBin() {
  for (const char* p : {"/usr/bin/sing-box", "/opt/bin/sing-box", "/opt/sbin/sing-box"}) {
    if (pathExists(sysPath(p))) return p;
  }
  if (pathExists("./sing-box")) return "./sing-box";
  return "/usr/bin/sing-box";
}

void settleOptionPaths(ParsedOptions& parsed) {
  Options& opt = parsed.options;
  const auto& given = parsed.given;
  if (opt.core == "singbox" && std::find(given.begin(), given.end(), "mihomo") == given.end()) {
    opt.mihomo = defaultSingboxBin();
  }
  if (!opt.data.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(opt.data, ec).lexically_normal();
    if (!ec) {
      std::string s = abs.string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      opt.data = s;
    }
  }
}

}  // namespace kv
