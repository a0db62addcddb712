// The TUN firewall against recording stand-ins of nft, iptables and
// ip6tables that keep their rules (tests/fixtures/firewall): each opening
// once, the package's fw4 files honoured, only the agent's own rules removed.
#include "proxy/tun_firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/process.h"
#include "proxy_test_util.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kvproxytest::EnvGuard;
using kvproxytest::FakeFirewall;
using kvproxytest::kAgentNftRules;
using kvproxytest::kIptablesRules;
using kvproxytest::withoutHandles;

// A file-system root, with the OpenWrt package's fw4 files for the chains
// given (copied from the package recipe, installed where the package puts
// them).
class RouterRoot {
 public:
  explicit RouterRoot(const std::vector<const char*>& packagedChains) {
    for (const char* chain : packagedChains) {
      const std::string source =
          std::string(KV_SOURCE_DIR) + "/packaging/openwrt/kelvanor-router/files/fw4-" + chain + ".nft";
      kvtest::writeText(dir_.path() + kv::fw4IncludeFile(chain), kvtest::readText(source));
    }
  }

 private:
  kvtest::TempDir dir_;
  kvtest::FsRootGuard root_{dir_.path()};
};

TEST(Firewall, EachOpeningOnceAcrossStarts) {
  FakeFirewall fw;
  RouterRoot root({});
  kv::applyTunFirewall();
  EXPECT_EQ(fw.calls(), (std::vector<std::string>{
                            "nft|-a|list|chain|inet|fw4|forward",
                            "nft|insert|rule|inet|fw4|forward|iifname|\"kv-tun\"|accept|comment|\"kelvanor-router "
                            "agent: kv-tun\"",
                            "nft|insert|rule|inet|fw4|forward|oifname|\"kv-tun\"|accept|comment|\"kelvanor-router "
                            "agent: kv-tun\"",
                            "nft|-a|list|chain|inet|fw4|input",
                            "nft|insert|rule|inet|fw4|input|iifname|\"kv-tun\"|accept|comment|\"kelvanor-router "
                            "agent: kv-tun\"",
                            "iptables|-C|FORWARD|-i|kv-tun|-j|ACCEPT",
                            "iptables|-I|FORWARD|-i|kv-tun|-j|ACCEPT",
                            "iptables|-C|FORWARD|-o|kv-tun|-j|ACCEPT",
                            "iptables|-I|FORWARD|-o|kv-tun|-j|ACCEPT",
                            "iptables|-C|INPUT|-i|kv-tun|-j|ACCEPT",
                            "iptables|-I|INPUT|-i|kv-tun|-j|ACCEPT",
                            "ip6tables|-C|FORWARD|-i|kv-tun|-j|ACCEPT",
                            "ip6tables|-I|FORWARD|-i|kv-tun|-j|ACCEPT",
                            "ip6tables|-C|FORWARD|-o|kv-tun|-j|ACCEPT",
                            "ip6tables|-I|FORWARD|-o|kv-tun|-j|ACCEPT",
                            "ip6tables|-C|INPUT|-i|kv-tun|-j|ACCEPT",
                            "ip6tables|-I|INPUT|-i|kv-tun|-j|ACCEPT",
                        }));
  // A restart finds every rule in place and adds none.
  const size_t first = fw.calls().size();
  kv::applyTunFirewall();
  const auto calls = fw.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end()),
            (std::vector<std::string>{
                "nft|-a|list|chain|inet|fw4|forward",
                "nft|-a|list|chain|inet|fw4|input",
                "iptables|-C|FORWARD|-i|kv-tun|-j|ACCEPT",
                "iptables|-C|FORWARD|-o|kv-tun|-j|ACCEPT",
                "iptables|-C|INPUT|-i|kv-tun|-j|ACCEPT",
                "ip6tables|-C|FORWARD|-i|kv-tun|-j|ACCEPT",
                "ip6tables|-C|FORWARD|-o|kv-tun|-j|ACCEPT",
                "ip6tables|-C|INPUT|-i|kv-tun|-j|ACCEPT",
            }));
  EXPECT_EQ(withoutHandles(fw.nftRules()), kAgentNftRules);
  EXPECT_EQ(fw.rules(), kIptablesRules);
  EXPECT_EQ(fw.rules6(), kIptablesRules);

  kv::clearTunFirewall();
  EXPECT_TRUE(fw.nftRules().empty());
  EXPECT_TRUE(fw.rules().empty());
  EXPECT_TRUE(fw.rules6().empty());
}

// Where the package's files put the accepts into fw4's chains, the agent
// leaves those chains to fw4: no nft command for them at all.
TEST(Firewall, ChainsOfThePackageAreLeftToFw4) {
  struct Case {
    const char* name;
    std::vector<const char*> packaged;
    std::vector<std::string> wantNft;
  };
  const Case cases[] = {
      {"both files", {"input", "forward"}, {}},
      {"input only", {"input"}, {kAgentNftRules[0], kAgentNftRules[1]}},
      {"forward only", {"forward"}, {kAgentNftRules[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewall fw;
    RouterRoot root(c.packaged);
    kv::applyTunFirewall();
    EXPECT_EQ(withoutHandles(fw.nftRules()), c.wantNft);
    EXPECT_EQ(fw.rules(), kIptablesRules);  // iptables as everywhere
    kv::clearTunFirewall();
    EXPECT_TRUE(fw.nftRules().empty());
    for (const auto& call : fw.calls()) {
      for (const char* chain : c.packaged) {
        EXPECT_EQ(call.find(std::string("|fw4|") + chain), std::string::npos) << call;
      }
    }
  }
}

// The package installs each file where the agent looks for it.
TEST(Firewall, PackageInstallsTheFilesWhereTheAgentLooks) {
  const std::string recipe =
      kvtest::readText(std::string(KV_SOURCE_DIR) + "/packaging/openwrt/kelvanor-router/Makefile");
  for (const char* chain : {"input", "forward"}) {
    const std::string install =
        "$(INSTALL_DATA) ./files/fw4-" + std::string(chain) + ".nft $(1)" + kv::fw4IncludeFile(chain) + "\n";
    EXPECT_NE(recipe.find(install), std::string::npos) << install;
  }
}

// Stop removes every copy of the agent's own rules (an earlier agent's
// included) and nothing else of fw4's.
TEST(Firewall, ClearRemovesOnlyTheAgentsRules) {
  FakeFirewall fw;
  RouterRoot root({});
  const std::vector<std::string> others = {
      "input 3 iifname \"kv-tun\" accept comment \"kelvanor-router: kv-tun\"",  // the package's, before a reload
      "forward 4 ct state vmap { established : accept, related : accept } comment \"!fw4: Handle forwarded flows\"",
      "forward 5 iifname \"kv-tun\" accept",
  };
  std::string text;
  for (const auto& r : others) text += r + "\n";
  text += "forward 6 iifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\"\n";
  text += "forward 7 iifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\"\n";
  kvtest::writeText(fw.dir() + "/nft.rules", text);
  // Copies in iptables too, from a firmware hook that re-adds the rules.
  kvtest::writeText(fw.dir() + "/iptables.rules", "INPUT -i kv-tun -j ACCEPT\nINPUT -i kv-tun -j ACCEPT\n");

  kv::clearTunFirewall();
  EXPECT_EQ(fw.nftRules(), others);
  EXPECT_TRUE(fw.rules().empty());
}

TEST(Firewall, RouterWithoutFw4OrTools) {
  {
    SCOPED_TRACE("nft without fw4's table");
    FakeFirewall fw;
    RouterRoot root({});
    kvtest::writeText(fw.dir() + "/no-fw4", "");
    kv::applyTunFirewall();
    kv::clearTunFirewall();
    auto calls = fw.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("nft|"); }),
              4);  // the listings only
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("iptables|-I|"); }),
        3);
  }
  {
    SCOPED_TRACE("iptables alone");
    FakeFirewall fw;
    RouterRoot root({});
    std::filesystem::remove(fw.dir() + "/nft");
    std::filesystem::remove(fw.dir() + "/ip6tables");
    // Only the stand-ins and the shell tools: no real program can be found.
    EnvGuard path("PATH", fw.dir() + ":/usr/bin:/bin");
    ASSERT_FALSE(kv::proc::lookPath("nft").has_value());
    ASSERT_FALSE(kv::proc::lookPath("ip6tables").has_value());
    kv::applyTunFirewall();
    EXPECT_EQ(fw.rules(), kIptablesRules);
    kv::clearTunFirewall();
    EXPECT_TRUE(fw.rules().empty());
    for (const auto& call : fw.calls()) EXPECT_TRUE(call.starts_with("iptables|")) << call;
  }
}

// `nft -a list chain` output as nft 1.0 prints it.
TEST(Firewall, ReadsNftListings) {
  const std::string listing =
      "table inet fw4 {\n"
      "\tchain input { # handle 1\n"
      "\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tiifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\" # handle 26\n"
      "\t\tiif \"lo\" accept comment \"!fw4: Accept traffic from loopback\" # handle 15\n"
      "\t\tiifname \"kv-tun\" accept comment \"kelvanor-router: kv-tun\" # handle 16\n"
      "\t\toifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\" # handle 31\n"
      "\t\tiifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun plus\" # handle 32\n"
      "\t}\n"
      "}\n";
  EXPECT_EQ(kv::ruleHandlesWithComment(listing, kv::kAgentRuleComment), (std::vector<std::string>{"26", "31"}));
  EXPECT_EQ(kv::ruleHandlesWithComment(listing, "kelvanor-router: kv-tun"), (std::vector<std::string>{"16"}));
  EXPECT_TRUE(kv::ruleHandlesWithComment("", kv::kAgentRuleComment).empty());

  EXPECT_TRUE(kv::chainListsRule(listing, "iifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\""));
  EXPECT_TRUE(kv::chainListsRule(listing, "iif \"lo\" accept comment \"!fw4: Accept traffic from loopback\""));
  EXPECT_FALSE(kv::chainListsRule(listing, "oifname \"kv-tun\" accept comment \"kelvanor-router: kv-tun\""));
  EXPECT_FALSE(kv::chainListsRule(listing, "iifname \"kv-tun\" accept"));
}

}  // namespace
