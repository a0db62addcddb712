#include "api/site_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"
#include "unit/router/fs_root_guard.h"

namespace {

// Every Host value with its verdict; a refused row's name says why it is
// refused.
TEST(SiteGuard, HostNamesAHomeNetworkUses) {
  const std::string own = "Gateway-7.Example.COM";
  const kv::api::HomeNames extra{{"home.example.net", "lan"}, {"vpn.example.org"}};
  struct Case {
    const char* name;
    const char* host;
    bool foreign;
  };
  const Case cases[] = {
      {"HTTP/1.0 without Host", "", false},
      {"IPv4", "192.168.1.1", false},
      {"IPv4 with port", "192.168.1.1:8888", false},
      {"IPv4, port 80", "10.0.0.1:80", false},
      {"IPv6 in brackets", "[::1]", false},
      {"IPv6 with port", "[::1]:8888", false},
      {"IPv6 with zone", "[fe80::1%25br-lan]:8888", false},
      {"IPv6 bare", "::1", false},
      {"IPv6 ULA bare", "fd00::1", false},
      {"localhost", "localhost", false},
      {"localhost upper case", "LOCALHOST:8888", false},
      {"localhost, trailing dot", "localhost.", false},
      {"single label", "router", false},
      {"single label with port", "OpenWrt:8888", false},
      {"single label lan", "lan", false},
      {"single label home", "home", false},
      {".lan", "router.lan", false},
      {".lan upper case", "Router.LAN:8888", false},
      {".lan, trailing dot", "router.lan.:8888", false},
      {".local", "printer.local", false},
      {".home.arpa", "gw.home.arpa", false},
      {".internal", "box.internal:8888", false},
      {".localhost", "app.localhost", false},
      {".home", "router.home", false},
      {".home with port", "Router.Home:8888", false},
      {".localdomain", "router.localdomain", false},
      {".localdomain, deeper", "gw.office.localdomain.", false},
      {"Keenetic", "my.keenetic.net", false},
      {"ASUS", "router.asus.com:80", false},
      {"ASUS, www", "WWW.ASUSROUTER.COM", false},
      {"Netgear", "routerlogin.net", false},
      {"TP-Link", "tplinkwifi.net", false},
      {"Xiaomi", "miwifi.com", false},
      {"GL.iNet", "console.gl-inet.com", false},
      {"under the DHCP domain", "nas.home.example.net:8888", false},
      {"under the DHCP domain, deeper", "a.b.home.example.net", false},
      {"-allow-host", "VPN.example.org.", false},
      {"the machine's own name", "gateway-7.example.com", false},
      {"the machine's own name, trailing dot", "gateway-7.example.com.:8888", false},
      {"refused: a public name", "evil.example", true},
      {"refused: a public name with port", "evil.example:8888", true},
      {"refused: a public name, trailing dot", "EVIL.EXAMPLE.", true},
      {"refused: .lan is not its last label", "router.lan.evil.example", true},
      {"refused: lan only as part of a label", "evillan.com", true},
      {"refused: .lan inside the name", "x.lan.com", true},
      {"refused: a suffix alone is no name", ".lan", true},
      {"refused: .home alone is no name", ".home", true},
      {"refused: .home inside the name", "router.home.evil.example", true},
      {"refused: .box is a public top-level domain", "router.box", true},
      {"refused: .router is a public top-level domain", "my.router", true},
      {"refused: .local inside the name", "example.com.local.example", true},
      {"refused: the own name inside another", "gateway-7.example.com.evil.example", true},
      {"refused: a name under the own name", "sub.gateway-7.example.com", true},
      {"refused: a name that resolves to a private address", "127.0.0.1.nip.io", true},
      {"refused: a name in brackets", "[evil.example]:8888", true},
      {"refused: an unclosed bracket", "[::1", true},
      {"refused: a vendor's other names", "www.routerlogin.net", true},
      {"refused: a vendor's domain", "keenetic.net", true},
      {"refused: a vendor name as a prefix", "my.keenetic.net.evil.example", true},
      {"refused: the DHCP domain itself", "home.example.net", true},
      {"refused: beside the DHCP domain", "evil.example.net", true},
      {"refused: the DHCP domain inside the name", "home.example.net.evil.example", true},
      {"refused: under an -allow-host name", "x.vpn.example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.host);
    EXPECT_EQ(kv::api::isForeignHost(c.host, own, extra), c.foreign);
  }
}

TEST(SiteGuard, ExtraNamesOnlyWhenGiven) {
  EXPECT_TRUE(kv::api::isForeignHost("nas.home.example.net", ""));
  EXPECT_TRUE(kv::api::isForeignHost("vpn.example.org", ""));
}

TEST(SiteGuard, DhcpDomainsThatCanBeHomeDomains) {
  struct Case {
    const char* domain;
    const char* want;
  };
  const Case cases[] = {
      {"lan", "lan"},
      {"home", "home"},
      {"LocalDomain.", "localdomain"},
      {"home.example.net", "home.example.net"},
      {"Corp.Example.", "corp.example"},
      {"box", ""},  // a single label could be a public top-level domain
      {"com", ""},
      {"", ""},
      {".", ""},
      {".lan", ""},
      {"a..b", ""},
      {"my domain.net", ""},
      {"ex\"ample.net", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(kv::api::homeDomain(c.domain), c.want);
  }
}

TEST(SiteGuard, ResolvConfDomains) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kv::api::resolvConfDomains("nameserver 127.0.0.1\nsearch lan\n"), V{"lan"});
  EXPECT_EQ(kv::api::resolvConfDomains("domain home.example.net\nnameserver ::1\n"), V{"home.example.net"});
  // The last search or domain line counts, all of its domains.
  EXPECT_EQ(kv::api::resolvConfDomains("search a.example\ndomain b.example\nsearch c.example d.example # x\n"),
            (V{"c.example", "d.example"}));
  EXPECT_EQ(kv::api::resolvConfDomains("# search lan\nsearchlan\nnameserver 1.1.1.1\n"), V{});
  EXPECT_EQ(kv::api::resolvConfDomains("search\t corp.example  \n"), V{"corp.example"});
  EXPECT_EQ(kv::api::resolvConfDomains(""), V{});
}

// The router's DHCP domain: from uci on OpenWrt (resolv.conf is dnsmasq's
// there), from resolv.conf on the routers that are their LAN's DHCP server,
// never from a plain Linux host's resolv.conf (the upstream network's); the
// -allow-host names as given.
TEST(SiteGuard, HomeNamesReadAtStart) {
  kvtest::TempDir bin;
  kvtest::writeScript(bin.path(), "uci",
                      "echo \"$*\" >> " + bin.file("uci.log") + "\n[ -e " + bin.file("domain") + " ] || exit 1\ncat " +
                          bin.file("domain") + "\n");
  kvtest::PathPrepend path(bin.path());
  const std::string resolv = "nameserver 127.0.0.1\nsearch home.example.net box\n";
  struct Case {
    const char* name;
    std::vector<std::string> marks;  // the files that make the platform
    const char* uciDomain;           // nullptr: uci knows none
    std::vector<std::string> wantDomains;
  };
  const std::string openwrt = "etc/openwrt_release", entware = "opt/etc/entware_release";
  const Case cases[] = {
      {"OpenWrt", {openwrt}, "Corp.Example.\n", {"corp.example"}},
      {"OpenWrt, the default", {openwrt}, "lan\n", {"lan"}},
      {"OpenWrt, a single label", {openwrt}, "box\n", {}},
      {"OpenWrt without a domain", {openwrt}, nullptr, {}},
      {"Keenetic", {entware, "proc/ndm"}, "corp.example\n", {"home.example.net"}},
      {"ASUS Merlin", {entware, "jffs/scripts/services-start"}, "corp.example\n", {"home.example.net"}},
      {"Entware", {entware}, "corp.example\n", {"home.example.net"}},
      {"plain Linux", {}, "corp.example\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir root;
    kvtest::writeText(root.file("etc/resolv.conf"), resolv);
    for (const auto& mark : c.marks) kvtest::writeText(root.file(mark), "");
    ::unlink(bin.file("domain").c_str());
    ::unlink(bin.file("uci.log").c_str());
    if (c.uciDomain != nullptr) kvtest::writeText(bin.file("domain"), c.uciDomain);
    kvtest::FsRootGuard guard(root.path());
    const auto names = kv::api::readHomeNames({"VPN.Example.org.", ""});
    EXPECT_EQ(names.domains, c.wantDomains);
    EXPECT_EQ(names.hosts, std::vector<std::string>{"vpn.example.org"});
    const bool onOpenWrt = c.marks.size() == 1 && c.marks[0] == openwrt;
    EXPECT_EQ(kvtest::readText(bin.file("uci.log")), onOpenWrt ? "get dhcp.@dnsmasq[0].domain\n" : "");
  }
}

TEST(SiteGuard, WithoutAnOwnNameOnlyHomeNamesPass) {
  EXPECT_TRUE(kv::api::isForeignHost("gateway-7.example.com", ""));
  EXPECT_FALSE(kv::api::isForeignHost("gateway-7", ""));
  // A trailing dot on the machine's own name is the same name.
  EXPECT_FALSE(kv::api::isForeignHost("gw.example.org", "gw.example.org."));
}

TEST(SiteGuard, CrossSiteWrites) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const Case cases[] = {
      {"foreign origin", "POST", {{"Host", "192.168.1.1:8888"}, {"Origin", "http://evil.example"}}, true},
      {"same origin", "POST", {{"Host", "192.168.1.1:8888"}, {"Origin", "http://192.168.1.1:8888"}}, false},
      {"default port", "POST", {{"Host", "router.lan"}, {"Origin", "http://router.lan"}}, false},
      {"other port", "POST", {{"Host", "router.lan:8888"}, {"Origin", "http://router.lan:80"}}, true},
      {"opaque origin", "DELETE", {{"Host", "router.lan"}, {"origin", "null"}}, true},
      {"no origin", "POST", {{"Host", "router.lan"}}, false},
      {"reads are not writes", "GET", {{"Host", "router.lan"}, {"Origin", "http://evil.example"}}, false},
      {"origin without host", "POST", {{"Origin", "http://router.lan"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::api::Request req;
    req.method = c.method;
    req.path = "/api/toggle";
    for (const auto& [k, v] : c.headers) req.headers.emplace(k, v);
    EXPECT_EQ(kv::api::isCrossSiteWrite(req), c.refused);
  }
}

}  // namespace
