// applyTunFirewall with the real nft and iptables, inside a network namespace
// of its own so the machine's firewall is never touched. The test re-runs
// this program inside the namespace with KV_PROXY_NETNS_APPLY=1; in that
// mode it applies the rules and exits before any test runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "proxy/mihomo_manager.h"
#include "support/test_support.h"

namespace {

const bool kApplyOnly = [] {
  const char* mode = std::getenv("KV_PROXY_NETNS_APPLY");
  if (mode == nullptr || std::string(mode) != "1") return false;
  kv::applyTunFirewall();
  std::_Exit(0);
}();

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FirewallNetns, RulesLandInRealTables) {
  ASSERT_FALSE(kApplyOnly);
  auto probe = kvtest::run({"/usr/bin/unshare", "--net", "--map-root-user", "/bin/true"});
  if (probe.first != 0) GTEST_SKIP() << "network namespaces are not available here: " << probe.second;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Everything after unshare runs inside the new namespace only. The fw4
  // table stands in for OpenWrt's; the agent is applied twice.
  const std::string script =
      "set -e\n"
      "export PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"
      "nft add table inet fw4\n"
      "nft add chain inet fw4 forward\n"
      "nft add chain inet fw4 input\n"
      "KV_PROXY_NETNS_APPLY=1 \"$0\"\n"
      "KV_PROXY_NETNS_APPLY=1 \"$0\"\n"
      "nft list table inet fw4\n"
      "echo ====\n"
      "iptables -S\n";
  auto out = kvtest::run({"/usr/bin/unshare", "--net", "--map-root-user", "/bin/sh", "-c", script, self});
  ASSERT_EQ(out.first, 0) << out.second;
  const std::string& text = out.second;
  size_t split = text.find("====");
  ASSERT_NE(split, std::string::npos) << text;
  const std::string nft = text.substr(0, split);
  const std::string ipt = text.substr(split);

  // nft inserts are repeated on every apply; iptables rules exist once.
  EXPECT_EQ(occurrences(nft, "iifname \"kv-tun\" accept"), 4u) << nft;
  EXPECT_EQ(occurrences(nft, "oifname \"kv-tun\" accept"), 2u) << nft;
  size_t input = nft.find("chain input");
  ASSERT_NE(input, std::string::npos) << nft;
  EXPECT_EQ(occurrences(nft.substr(input), "iifname \"kv-tun\" accept"), 2u) << nft;
  EXPECT_EQ(occurrences(ipt, "-A FORWARD -i kv-tun -j ACCEPT"), 1u) << ipt;
  EXPECT_EQ(occurrences(ipt, "-A FORWARD -o kv-tun -j ACCEPT"), 1u) << ipt;
  EXPECT_EQ(occurrences(ipt, "-A INPUT -i kv-tun -j ACCEPT"), 1u) << ipt;
}

}  // namespace
