#include "core/fs_root.h"

namespace kv {
namespace {
std::string& root() {
  static std::string r;
  return r;
}
}  // namespace

void setFsRoot(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") r.clear();
  root() = std::move(r);
}

const std::string& fsRoot() { return root(); }

std::string sysPath(std::string_view absolute) { return root() + std::string(absolute); }

}  // namespace kv
