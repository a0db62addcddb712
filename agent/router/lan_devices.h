// The devices of the home network: DHCP leases of dnsmasq, then the kernel's
// ARP table, each device with its routing policy. The parsers are pure and
// work on the text of one file; discoverLanDevices reads the files (under
// the fs root) and skips the ones it cannot open.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"

namespace kv {

struct DeviceInfo {
  std::string IP;
  std::string MAC;  // lower case
  std::string Name;
  bool Online = false;
  std::string Policy;
  bool operator==(const DeviceInfo&) const = default;
};

using DevicePolicyMap = std::map<std::string, std::string>;  // device IPv4 -> policy
using DeviceTable = std::map<std::string, DeviceInfo>;       // by IP

// The record with its keys in field order.
OrderedJson toJSON(const DeviceInfo& d);

// "Устройство " + IP
std::string fallbackDeviceName(std::string_view ip);
// The stored policy when it is "direct", "global" or "auto"; else "auto".
std::string lookupDevicePolicy(const DevicePolicyMap& policies, const std::string& ip);

// Adds one lease file's devices (offline), a later line replacing an earlier
// one of the same IP. Reading stops at a line of 64 KiB or more.
void mergeLeases(std::string_view text, const DevicePolicyMap& policies, DeviceTable& devices);
// Marks devices of the ARP table (first line skipped) online or offline and
// adds the ones not seen in a lease file.
void mergeArpTable(std::string_view text, const DevicePolicyMap& policies, DeviceTable& devices);

// Both lease files ("/tmp/dhcp.leases" first), then "/proc/net/arp".
std::vector<DeviceInfo> discoverLanDevices(const DevicePolicyMap& policies);

}  // namespace kv
