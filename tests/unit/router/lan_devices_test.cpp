#include "router/lan_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fs_root_guard.h"
#include "support/test_support.h"

namespace {

using kv::DeviceInfo;
using kv::DeviceTable;

std::vector<DeviceInfo> values(const DeviceTable& t) {
  std::vector<DeviceInfo> out;
  for (const auto& [ip, d] : t) out.push_back(d);
  return out;
}

TEST(LanDevices, PolicyLookup) {
  kv::DevicePolicyMap p = {{"10.0.0.1", "direct"}, {"10.0.0.2", "global"}, {"10.0.0.3", "auto"}, {"10.0.0.4", "vpn"}};
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.0.0.1", "direct"}, {"10.0.0.2", "global"}, {"10.0.0.3", "auto"}, {"10.0.0.4", "auto"}, {"10.0.0.5", "auto"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(kv::lookupDevicePolicy(p, c.ip), c.want);
  }
}

TEST(LanDevices, Leases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DeviceInfo> want;
  } cases[] = {
      {"name, lower-cased MAC, policy",
       "1766000000 AA:BB:CC:00:00:01 192.168.1.101 Pixel-7 *\n",
       {{"192.168.1.101", "aa:bb:cc:00:00:01", "Pixel-7", false, "direct"}}},
      {"star name falls back",
       "1 aa:bb:cc:00:00:02 192.168.1.102 * *\n",
       {{"192.168.1.102", "aa:bb:cc:00:00:02", "Устройство 192.168.1.102", false, "auto"}}},
      {"short lines skipped, CRLF and tabs",
       "1 aa 192.168.1.5\r\n\n1\taa:01\t192.168.1.6\tTV\r\n",
       {{"192.168.1.6", "aa:01", "TV", false, "auto"}}},
      {"later line wins",
       "1 aa:01 192.168.1.7 first *\n2 aa:02 192.168.1.7 second *\n",
       {{"192.168.1.7", "aa:02", "second", false, "auto"}}},
      {"reading stops at a 64 KiB line",
       "1 aa:01 192.168.1.8 before *\n" + std::string(64 * 1024, 'x') + "\n1 aa:02 192.168.1.9 after *\n",
       {{"192.168.1.8", "aa:01", "before", false, "auto"}}},
      {"a line just under the limit is read",
       "1 aa:01 192.168.1.8 " + std::string(64 * 1024 - 30, 'n') + "\n",
       {{"192.168.1.8", "aa:01", std::string(64 * 1024 - 30, 'n'), false, "auto"}}},
  };
  kv::DevicePolicyMap policies = {{"192.168.1.101", "direct"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTable t;
    kv::mergeLeases(c.text, policies, t);
    EXPECT_EQ(values(t), c.want);
  }
}

TEST(LanDevices, ArpTable) {
  const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  DeviceTable fromLeases;
  kv::mergeLeases("1 aa:01 192.168.1.2 phone *\n", {}, fromLeases);
  DeviceTable withoutMAC;
  withoutMAC["192.168.1.3"] = {"192.168.1.3", "", "tv", false, "auto"};
  struct Case {
    const char* name;
    DeviceTable start;
    std::string text;
    std::vector<DeviceInfo> want;
  } cases[] = {
      {"known device goes online, MAC kept",
       fromLeases,
       header + "192.168.1.2 0x1 0x2 BB:02 * br-lan\n",
       {{"192.168.1.2", "aa:01", "phone", true, "auto"}}},
      {"flags 0x0 is offline",
       fromLeases,
       header + "192.168.1.2 0x1 0x0 aa:01 * br-lan\n",
       {{"192.168.1.2", "aa:01", "phone", false, "auto"}}},
      {"missing MAC filled in",
       withoutMAC,
       header + "192.168.1.3 0x1 0x6 CC:03 * br-lan\n",
       {{"192.168.1.3", "cc:03", "tv", true, "auto"}}},
      {"ARP-only device with fallback name and policy",
       {},
       header + "192.168.1.9 0x1 0x2 DE:AD:00:00:00:09 *\n",
       {{"192.168.1.9", "de:ad:00:00:00:09", "Устройство 192.168.1.9", true, "global"}}},
      {"all-zero MAC ignored",
       fromLeases,
       header + "192.168.1.2 0x1 0x0 00:00:00:00:00:00 * br-lan\n",
       {{"192.168.1.2", "aa:01", "phone", false, "auto"}}},
      {"first line always skipped", {}, "192.168.1.9 0x1 0x2 aa:09 * br-lan\n", {}},
      {"short line skipped", {}, header + "192.168.1.9 0x1 0x2\n", {}},
  };
  kv::DevicePolicyMap policies = {{"192.168.1.9", "global"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTable t = c.start;
    kv::mergeArpTable(c.text, policies, t);
    EXPECT_EQ(values(t), c.want);
  }
}

TEST(LanDevices, DiscoverFromRouterFiles) {
  kvtest::FsRootGuard root(kvtest::routerFixtureRoot());
  auto got = kv::discoverLanDevices({{"192.168.1.150", "direct"}, {"192.168.1.101", "global"}});
  std::sort(got.begin(), got.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.IP < b.IP; });
  std::vector<DeviceInfo> want = {
      {"10.0.0.1", "11:22:33:44:55:66", "Устройство 10.0.0.1", true, "auto"},
      {"192.168.1.101", "aa:bb:cc:00:00:01", "Pixel-7", true, "global"},
      {"192.168.1.102", "aa:bb:cc:00:00:02", "Устройство 192.168.1.102", false, "auto"},
      {"192.168.1.103", "aa:bb:cc:00:00:33", "new-laptop", false, "auto"},
      {"192.168.1.150", "de:ad:be:ef:00:50", "Устройство 192.168.1.150", true, "direct"},
  };
  EXPECT_EQ(got, want);
}

TEST(LanDevices, MissingFilesGiveEmptyList) {
  kvtest::TempDir dir;
  kvtest::FsRootGuard root(dir.path());
  EXPECT_TRUE(kv::discoverLanDevices({}).empty());
}

// The lease file the agent reads from the root, set up by each case.
TEST(LanDevices, LeaseFilesAreRegularFilesReadUpToTheirCap) {
  const std::string lease = "1 aa:bb:cc:00:00:01 192.168.1.101 Pixel-7 *\n";
  const std::vector<DeviceInfo> pixel = {{"192.168.1.101", "aa:bb:cc:00:00:01", "Pixel-7", false, "auto"}};
  // 1 MiB of lines no lease reader takes, then a lease that the cap cuts
  // after "192.168.1.7" and one wholly past it.
  std::string filler;
  while (filler.size() < 1024 * 1024 - 1000) filler += std::string(99, 'f') + "\n";
  const std::string head = "1 aa:03 192.168.1.7";
  std::string capped = lease + filler;
  capped += std::string(1024 * 1024 - capped.size() - head.size() - 1, 'f') + "\n";
  capped += head + "7 cut *\n1 aa:04 192.168.1.99 late *\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp)> make;
    std::vector<DeviceInfo> want;
  } cases[] = {
      {"a plain file", [&](const std::string& tmp) { kvtest::writeText(tmp + "/dhcp.leases", lease); }, pixel},
      {"a link to a file is not followed",
       [&](const std::string& tmp) {
         kvtest::writeText(tmp + "/elsewhere", lease);
         ASSERT_EQ(::symlink((tmp + "/elsewhere").c_str(), (tmp + "/dhcp.leases").c_str()), 0);
       },
       {}},
      {"a FIFO is no lease file (and does not hold the reader)",
       [&](const std::string& tmp) { ASSERT_EQ(::mkfifo((tmp + "/dhcp.leases").c_str(), 0600), 0); },
       {}},
      {"a folder is no lease file",
       [&](const std::string& tmp) { ASSERT_EQ(::mkdir((tmp + "/dhcp.leases").c_str(), 0755), 0); },
       {}},
      {"read up to 1 MiB, whole lines only",
       [&](const std::string& tmp) { kvtest::writeText(tmp + "/dhcp.leases", capped); }, pixel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("tmp").c_str(), 0755), 0);
    c.make(dir.file("tmp"));
    kvtest::FsRootGuard root(dir.path());
    EXPECT_EQ(kv::discoverLanDevices({}), c.want);
  }
}

TEST(LanDevices, RecordEncodingKeepsFieldOrderAndSurvivesBadBytes) {
  DeviceInfo d{"192.168.1.4", "aa:04", std::string("tv\xff\xfe<x>"), true, "auto"};
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(d)),
            "{\"ip\":\"192.168.1.4\",\"mac\":\"aa:04\",\"name\":\"tv\xEF\xBF\xBD\xEF\xBF\xBD\\u003cx\\u003e\","
            "\"online\":true,\"policy\":\"auto\"}");
}

}  // namespace
