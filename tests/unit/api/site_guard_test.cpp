#include "api/site_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(SiteGuard, HostNamesAHomeNetworkUses) {
  const std::string own = "Gateway-7.Example.COM";
  struct Case {
    const char* host;
    bool foreign;
  };
  const Case cases[] = {
      {"", false},  // HTTP/1.0 without Host
      {"192.168.1.1", false},
      {"192.168.1.1:8888", false},
      {"10.0.0.1:80", false},
      {"[::1]", false},
      {"[::1]:8888", false},
      {"[fe80::1%25br-lan]:8888", false},
      {"::1", false},
      {"fd00::1", false},
      {"localhost", false},
      {"LOCALHOST:8888", false},
      {"localhost.", false},
      {"router", false},
      {"OpenWrt:8888", false},
      {"router.lan", false},
      {"Router.LAN:8888", false},
      {"router.lan.:8888", false},
      {"printer.local", false},
      {"gw.home.arpa", false},
      {"box.internal:8888", false},
      {"app.localhost", false},
      {"gateway-7.example.com", false},  // the machine's own name, any case
      {"gateway-7.example.com.:8888", false},
      {"evil.example", true},
      {"evil.example:8888", true},
      {"EVIL.EXAMPLE.", true},
      {"router.lan.evil.example", true},
      {"lan", false},  // a single label
      {"evillan.com", true},
      {"x.lan.com", true},
      {".lan", true},
      {"example.com.local.example", true},
      {"gateway-7.example.com.evil.example", true},
      {"sub.gateway-7.example.com", true},
      {"127.0.0.1.nip.io", true},
      {"[evil.example]:8888", true},
      {"[::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(kv::api::isForeignHost(c.host, own), c.foreign);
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
