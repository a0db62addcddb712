// Lease and ARP parsers: input "leases\0arp\0policies" where each policies
// line is "ip=policy". Every device in the table ends with a known policy.
#include "router/lan_devices.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  std::string_view rest = kvfuzz::asText(data, size);
  const std::string leases = kvfuzz::takeField(rest);
  const std::string arp = kvfuzz::takeField(rest);
  kv::DevicePolicyMap policies;
  std::istringstream lines{std::string(rest)};
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) policies[line.substr(0, eq)] = line.substr(eq + 1);
  }

  kv::DeviceTable devices;
  kv::mergeLeases(leases, policies, devices);
  kv::mergeArpTable(arp, policies, devices);
  for (const auto& [ip, d] : devices) {
    if (d.Policy != "auto" && d.Policy != "direct" && d.Policy != "global") std::abort();
    // Host names and MACs come from outside: encoding must not throw.
    (void)kv::encodeJSON(kv::toJSON(d));
  }
  return 0;
}
