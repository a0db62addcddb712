#include "core/platform.h"

#include <sys/stat.h>

#include "core/fs_root.h"

namespace kv {

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
bool sysExists(const char* absolute) { return pathExists(sysPath(absolute)); }
}  // namespace

std::string DetectPlatform() {
  if (sysExists("/etc/openwrt_release")) return "openwrt";
  if (!sysExists("/opt/etc/entware_release")) return "linux";
  if (sysExists("/proc/ndm")) return "keenetic";
  if (sysExists("/jffs/scripts")) return "asus";
  return "entware";
}

std::string defaultDataDir() {
  if (DetectPlatform() == "openwrt") return "/etc/kelvanor-router";
  if (sysExists("/opt/etc")) return "/opt/etc/kelvanor-router";
  return "./data";
}

std::string defaultMihomoBin() {
  // Probed under the fs root; never a program in the working directory.
  for (const char* p : {"/usr/bin/mihomo", "/opt/sbin/mihomo", "/opt/bin/mihomo"}) {
    if (sysExists(p)) return p;
  }
  return "/usr/bin/mihomo";
}

}  // namespace kv
