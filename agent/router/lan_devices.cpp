#include "router/lan_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/fs_root.h"
#include "router/text_fields.h"

namespace kv {

namespace {

// The line reader's limit: a line this long ends the reading of its file.
constexpr size_t kMaxLine = 64 * 1024;
// How much of a lease file is read.
constexpr size_t kMaxLeases = 1024 * 1024;

// Calls fn for each line until a line reaches the limit.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start >= kMaxLine) return;
    fn(text.substr(start, end - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// A lease file as dnsmasq writes it: a regular file, opened without
// following a link (a link planted in /tmp must not make the agent read
// another file), read up to kMaxLeases; a file cut there keeps its whole
// lines only.
std::optional<std::string> readLeaseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  while (out.size() < kMaxLeases) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxLeases - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() >= kMaxLeases) out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return out;
}

}  // namespace

OrderedJson toJSON(const DeviceInfo& d) {
  OrderedJson j = OrderedJson::object();
  j["ip"] = d.IP;
  j["mac"] = d.MAC;
  j["name"] = d.Name;
  j["online"] = d.Online;
  j["policy"] = d.Policy;
  return j;
}

std::string fallbackDeviceName(std::string_view ip) { return "Устройство " + std::string(ip); }

std::string lookupDevicePolicy(const DevicePolicyMap& policies, const std::string& ip) {
  auto it = policies.find(ip);
  if (it != policies.end() && (it->second == "direct" || it->second == "global" || it->second == "auto")) {
    return it->second;
  }
  return "auto";
}

void mergeLeases(std::string_view text, const DevicePolicyMap& policies, DeviceTable& devices) {
  forEachLine(text, [&](std::string_view line) {
    auto f = text::splitFields(line);
    if (f.size() < 4) return;
    DeviceInfo d;
    d.IP = std::string(f[2]);
    d.MAC = text::toLowerASCII(f[1]);
    d.Name = f[3] == "*" ? fallbackDeviceName(d.IP) : std::string(f[3]);
    d.Online = false;
    d.Policy = lookupDevicePolicy(policies, d.IP);
    devices[d.IP] = std::move(d);
  });
}

void mergeArpTable(std::string_view text, const DevicePolicyMap& policies, DeviceTable& devices) {
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    auto f = text::splitFields(line);
    if (f.size() < 4) return;
    std::string ip(f[0]);
    std::string mac = text::toLowerASCII(f[3]);
    if (mac == "00:00:00:00:00:00") return;
    bool online = f[2] != "0x0";
    auto it = devices.find(ip);
    if (it != devices.end()) {
      it->second.Online = online;
      if (it->second.MAC.empty()) it->second.MAC = mac;
      return;
    }
    DeviceInfo d;
    d.IP = ip;
    d.MAC = mac;
    d.Name = fallbackDeviceName(ip);
    d.Online = online;
    d.Policy = lookupDevicePolicy(policies, ip);
    devices.emplace(ip, std::move(d));
  });
}

std::vector<DeviceInfo> discoverLanDevices(const DevicePolicyMap& policies) {
  DeviceTable devices;
  for (const char* leases : {"/tmp/dhcp.leases", "/var/lib/misc/dnsmasq.leases"}) {
    if (auto text = readLeaseFile(sysPath(leases))) mergeLeases(*text, policies, devices);
  }
  if (auto text = readFile(sysPath("/proc/net/arp"))) mergeArpTable(*text, policies, devices);
  std::vector<DeviceInfo> out;
  out.reserve(devices.size());
  for (auto& [ip, d] : devices) out.push_back(std::move(d));
  return out;
}

}  // namespace kv
