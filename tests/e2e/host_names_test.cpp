// The names the built program answers its API under: its own dotted host
// name (in a UTS namespace of its own, where the test can set one), the
// router's DHCP domain, the names given with -allow-host; and the address a
// refusal names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/json_util.h"
#include "core/process.h"
#include "support/test_support.h"

namespace {

// A scratch installation of the dev program with stand-ins first on PATH
// and a file-system root of its own.
struct Scratch {
  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string root = dir.file("root");
  int port = kvtest::freePort();

  Scratch() {
    for (const char* tool : {"nft", "iptables", "ip6tables", "uci"}) kvtest::writeScript(bin, tool, "exit 1\n");
    std::filesystem::create_directories(root + "/etc");
  }
  std::vector<std::string> agentArgs(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data",
                                     dir.file("data")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"KV_DEV_FS_ROOT", root}};
  }
  std::unique_ptr<kvtest::Child> start(const std::vector<std::string>& argv) const {
    auto agent = std::make_unique<kvtest::Child>(argv, env());
    kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200 || !agent->running(); });
    return agent;
  }
  kvtest::HttpReply statusAs(const std::string& host) const {
    return kvtest::http(port, "GET", "/api/status", "", {"Host: " + host});
  }
  // The address a refusal names; "" when none.
  std::string refusalAddress(const std::string& host) const {
    auto reply = statusAs(host);
    auto body = kv::parseJSON(reply.body);
    if (reply.status != 403 || !body || !body->contains("address")) return "";
    EXPECT_EQ((*body)["error"], "запрос с чужого сайта отклонён");
    return (*body)["address"].get<std::string>();
  }
};

// The router reached by its own host name, one with dots: the guard must
// know it (the name is the machine's now, not a fixed list's).
TEST(HostNames, OwnDottedHostName) {
  auto unshare = kv::proc::lookPath("unshare");
  if (!unshare) FAIL() << "unshare (util-linux) is not installed";
  auto probe = kvtest::run({*unshare, "--user", "--map-root-user", "--uts", "/bin/true"});
  if (probe.first != 0) FAIL() << "UTS namespaces are not available here: " << probe.second;

  Scratch s;
  std::vector<std::string> argv = {*unshare,
                                   "--user",
                                   "--map-root-user",
                                   "--uts",
                                   "/bin/sh",
                                   "-c",
                                   "echo gw-7.example.test > /proc/sys/kernel/hostname || exit 97\n"
                                   "echo \"host name: $(cat /proc/sys/kernel/hostname)\"\n"
                                   "exec \"$@\"",
                                   "sh"};
  for (const auto& a : s.agentArgs()) argv.push_back(a);
  auto agent = s.start(argv);
  ASSERT_TRUE(agent->running()) << agent->output();
  ASSERT_NE(agent->output().find("host name: gw-7.example.test\n"), std::string::npos) << agent->output();

  const std::string port = std::to_string(s.port);
  for (const std::string& host :
       std::vector<std::string>{"gw-7.example.test", "gw-7.example.test:" + port, "GW-7.Example.Test.:" + port}) {
    EXPECT_EQ(s.statusAs(host).status, 200) << host;
  }
  for (const char* host : {"sub.gw-7.example.test", "gw-7.example.test.evil.example", "example.test"}) {
    EXPECT_EQ(s.refusalAddress(host), "127.0.0.1:" + port) << host;
  }
}

// The router's DHCP domain, from uci on OpenWrt and from resolv.conf on an
// Entware router (never on plain Linux), read at start-up; the names of
// -allow-host.
TEST(HostNames, DhcpDomainAndAllowedHosts) {
  struct Case {
    const char* name;
    const char* mark;  // the file that makes the platform; nullptr: plain Linux
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"OpenWrt",
       "/etc/openwrt_release",
       {"nas.corp.example", "router.home", "my.keenetic.net", "vpn.example.org", "Box.Example.Org"},
       {"nas.search.example", "router.box", "evil.example"}},
      {"Entware",
       "/opt/etc/entware_release",
       {"nas.search.example", "router.localdomain", "vpn.example.org"},
       {"nas.corp.example", "router.box", "evil.example"}},
      {"plain Linux: the upstream network's search domain",
       nullptr,
       {"router.localdomain", "vpn.example.org"},
       {"nas.search.example", "nas.corp.example", "router.box", "evil.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    kvtest::writeText(s.root + "/etc/resolv.conf", "nameserver 127.0.0.1\nsearch search.example\n");
    if (c.mark != nullptr) kvtest::writeText(s.root + c.mark, "");
    kvtest::writeScript(s.bin, "uci", "[ \"$*\" = 'get dhcp.@dnsmasq[0].domain' ] || exit 1\necho corp.example\n");
    auto agent = s.start(s.agentArgs({"-allow-host", "vpn.example.org", "-allow-host", "box.example.org."}));
    ASSERT_TRUE(agent->running()) << agent->output();
    for (const auto& host : c.accepted) EXPECT_EQ(s.statusAs(host).status, 200) << host;
    for (const auto& host : c.refused) {
      EXPECT_EQ(s.refusalAddress(host + ":8888"), "127.0.0.1:" + std::to_string(s.port)) << host;
    }
  }
}

}  // namespace
