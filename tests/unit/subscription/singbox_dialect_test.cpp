// The sing-box patch against a model of each release's reading
// (support/singbox_model.h): a provider's profile in the 1.10 form and one
// in the 1.12 form, patched for 1.10, 1.11, 1.12 and 1.13, must be read,
// start, send DNS into the core and go through the main group in global mode.
#include "subscription/singbox_dialect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/json_util.h"
#include "subscription/singbox_profile.h"
#include "support/singbox_model.h"
#include "support/test_support.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kv::Json;
namespace model = kvtest::singbox;

const char* kMain = "🚀 KELVANOR VPN";

// The provider's form for 1.10: a dns outbound, a block outbound, legacy DNS
// servers, rule sets named by DNS rules and the TUN, an inet4_address TUN
// with sniffing, auto_redirect and gso.
const std::string kProfile110 = R"({
  "log": {"level": "info"},
  "dns": {
    "servers": [
      {"tag": "remote", "address": "https://1.1.1.1/dns-query", "detour": "🚀 KELVANOR VPN"},
      {"tag": "local", "address": "local"},
      {"tag": "ru", "address": "tls://dns.yandex.example", "address_resolver": "local"},
      {"tag": "block-dns", "address": "rcode://refused"}
    ],
    "rules": [
      {"outbound": ["any"], "server": "local"},
      {"rule_set": ["geosite-ads"], "server": "block-dns"},
      {"rule_set": ["geosite-ru"], "server": "ru"}
    ],
    "final": "remote"
  },
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "inet4_address": "172.19.0.1/30", "inet4_route_exclude_address": ["10.0.0.0/8"],
     "auto_route": true, "auto_redirect": true, "gso": true, "sniff": true, "sniff_override_destination": true,
     "route_exclude_address_set": ["geoip-private"]}
  ],
  "outbounds": [
    {"type": "selector", "tag": "🚀 KELVANOR VPN", "outbounds": ["nl", "de", "dns-out"]},
    {"type": "vless", "tag": "nl", "server": "nl.vpn.example", "server_port": 443},
    {"type": "vless", "tag": "de", "server": "203.0.113.7", "server_port": 443},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {
    "rule_set": [
      {"tag": "geosite-ads", "type": "remote", "format": "binary", "url": "https://rules.example/ads.srs"},
      {"tag": "geosite-ru", "type": "remote", "format": "binary", "url": "https://rules.example/ru.srs"},
      {"tag": "geoip-private", "type": "remote", "format": "binary", "url": "https://rules.example/private.srs"}
    ],
    "rules": [
      {"protocol": "dns", "outbound": "dns-out"},
      {"rule_set": ["geosite-ads"], "outbound": "block"}
    ],
    "final": "🚀 KELVANOR VPN"
  }
})";

// The same service written for 1.12: typed servers, domain resolvers, rule actions.
const std::string kProfile112 = R"({
  "dns": {
    "servers": [
      {"type": "https", "tag": "remote", "server": "8.8.8.8", "detour": "🚀 KELVANOR VPN"},
      {"type": "local", "tag": "local"},
      {"type": "tls", "tag": "ru", "server": "dns.yandex.example", "domain_resolver": "local"},
      {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}
    ],
    "rules": [
      {"rule_set": ["geosite-ads"], "action": "predefined", "rcode": "REFUSED"},
      {"rule_set": ["geosite-ru"], "action": "route", "server": "ru"}
    ],
    "final": "remote"
  },
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true, "auto_redirect": true}
  ],
  "outbounds": [
    {"type": "selector", "tag": "🚀 KELVANOR VPN", "outbounds": ["nl", "de"]},
    {"type": "vless", "tag": "nl", "server": "nl.vpn.example", "server_port": 443, "domain_resolver": "local"},
    {"type": "vless", "tag": "de", "server": "203.0.113.7", "server_port": 443}
  ],
  "route": {
    "rule_set": [
      {"tag": "geosite-ads", "type": "remote", "format": "binary", "url": "https://rules.example/ads.srs"},
      {"tag": "geosite-ru", "type": "remote", "format": "binary", "url": "https://rules.example/ru.srs"}
    ],
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"rule_set": ["geosite-ads"], "action": "reject"}
    ],
    "default_domain_resolver": "local",
    "final": "🚀 KELVANOR VPN"
  }
})";

// Inbounds with every legacy field, and legacy DNS servers with a strategy
// and a client subnet of their own (the final one among them).
const std::string kProfileLegacyFields = R"({
  "dns": {
    "servers": [
      {"tag": "remote", "address": "tls://dns.quad9.example", "strategy": "prefer_ipv6", "client_subnet": "203.0.113.0/24",
       "address_resolver": "local"},
      {"tag": "local", "address": "local", "strategy": "prefer_ipv4"},
      {"tag": "ru", "address": "9.9.9.9", "client_subnet": "198.51.100.0/24"}
    ],
    "rules": [
      {"domain_suffix": [".ru"], "server": "ru"},
      {"domain_suffix": [".local"], "server": "local"},
      {"domain_suffix": [".example"], "server": "remote"}
    ],
    "final": "remote"
  },
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true, "sniff": true,
     "sniff_override_destination": true, "sniff_timeout": "500ms"},
    {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 7890, "sniff": true,
     "sniff_timeout": "1s", "domain_strategy": "prefer_ipv4", "udp_disable_domain_unmapping": true, "udp_timeout": "5m"},
    {"type": "socks", "listen": "127.0.0.1", "listen_port": 7891, "domain_strategy": "ipv4_only"}
  ],
  "outbounds": [
    {"type": "selector", "tag": "🚀 KELVANOR VPN", "outbounds": ["nl"]},
    {"type": "vless", "tag": "nl", "server": "nl.vpn.example", "server_port": 443},
    {"type": "direct", "tag": "direct"}
  ]
})";

class SingboxDialects : public ::testing::Test {
 protected:
  // No IPv6 on the router, whatever this machine has; names resolve nowhere.
  void SetUp() override {
    kv::setHostResolver([](const std::string& host) -> kv::Result<std::vector<std::string>> {
      return kv::fail("lookup " + host + ": no such host");
    });
  }
  void TearDown() override { kv::setHostResolver({}); }
  kvtest::TempDir root_;
  kvtest::FsRootGuard guard_{root_.path()};
};

model::Traffic dnsQuery() {
  model::Traffic t;
  t.dnsQuery = true;
  return t;
}
model::Traffic privateAddress() {
  model::Traffic t;
  t.privateIP = true;
  return t;
}

const kv::SingboxDialect& row(int minor) {
  auto d = kv::singboxDialectFor(1, minor, "1." + std::to_string(minor) + ".0");
  EXPECT_TRUE(d);
  return **d;
}

Json patched(const std::string& profile, int minor, const std::string& mode, std::set<std::string>* env) {
  auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "s", mode, "/etc/kelvanor-router", row(minor));
  EXPECT_TRUE(out) << out.error().text;
  if (!out) return Json();
  if (env != nullptr) {
    for (const std::string& e : kv::singboxSwitchesFor(*out, row(minor))) env->insert(e.substr(0, e.find('=')));
  }
  return *kv::parseJSON(*out);
}

TEST_F(SingboxDialects, ProvidersProfilesRunOnEveryRelease) {
  const struct {
    const char* name;
    const std::string* profile;
  } profiles[] = {{"1.10 form", &kProfile110}, {"1.12 form", &kProfile112}};
  for (const auto& p : profiles) {
    for (int minor : {10, 11, 12, 13}) {
      SCOPED_TRACE(std::string(p.name) + " on 1." + std::to_string(minor));
      std::set<std::string> env;
      Json doc = patched(*p.profile, minor, "smart", &env);
      model::Reader reader(minor, env);
      model::Outcome started = reader.start(doc);
      EXPECT_TRUE(started.ok()) << started.reason << "\n" << doc.dump(2);
      EXPECT_EQ(model::route(doc, minor, "rule", dnsQuery()), "dns") << doc["route"].dump(2);

      // Modes: rule mode sends a Russian site direct, global mode through the main group.
      model::Traffic ru;
      ru.domain = "www.gosuslugi.ru";
      EXPECT_EQ(model::route(doc, minor, "rule", ru), "outbound:direct");
      EXPECT_EQ(model::route(doc, minor, "global", ru), std::string("outbound:") + kMain);
      EXPECT_EQ(model::route(doc, minor, "global", privateAddress()), "outbound:direct");
      EXPECT_EQ(model::modeList(doc), (std::vector<std::string>{"rule", "global"}));
      // Started in global mode: the way back to rule is in the list too, and
      // the extra rule changes no route.
      Json global = patched(*p.profile, minor, "global", nullptr);
      EXPECT_EQ(model::modeList(global), (std::vector<std::string>{"global", "rule"}));
      EXPECT_EQ(model::route(global, minor, "global", ru), std::string("outbound:") + kMain);
      EXPECT_EQ(model::route(global, minor, "rule", ru), "outbound:direct");
      EXPECT_EQ(model::route(global, minor, "rule", privateAddress()), "outbound:direct");

      // Every version: no legacy TUN field, no auto_redirect, the rule sets kept.
      for (const Json& in : doc["inbounds"]) {
        for (const char* gone : {"inet4_address", "inet4_route_exclude_address", "gso", "auto_redirect"})
          EXPECT_FALSE(in.contains(gone)) << gone;
      }
      EXPECT_EQ(doc["route"]["rule_set"].size(), p.profile == &kProfile110 ? 3u : 2u);
      bool dnsOut = false;
      for (const Json& ob : doc["outbounds"]) dnsOut |= ob.value("type", "") == "dns";
      EXPECT_EQ(dnsOut, minor == 10);
    }
  }
}

// The profiles as providers send them, unpatched, fail where the patch is needed.
TEST_F(SingboxDialects, UnpatchedProfilesFailAsTheReleasesDo) {
  const struct {
    const char* name;
    const std::string* profile;
    int minor;
    model::Outcome::Kind kind;
    const char* reason;
  } cases[] = {
      {"tun address fields on 1.11", &kProfile110, 11, model::Outcome::Kind::Fatal, "ENABLE_DEPRECATED_TUN_ADDRESS_X"},
      {"dns outbound on 1.13", &kProfile110, 13, model::Outcome::Kind::Refused, "legacy tun address fields"},
      {"typed servers on 1.10", &kProfile112, 10, model::Outcome::Kind::Refused, "unknown field \"type\""},
      {"rule actions on 1.10", &kProfile112, 10, model::Outcome::Kind::Refused, "unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Reader reader(c.minor, {});
    model::Outcome o = reader.start(*kv::parseJSON(*c.profile));
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
  }
}

// What the patch writes where the releases differ, one check per difference.
TEST_F(SingboxDialects, FormsPerRelease) {
  Json on110 = patched(kProfile110, 10, "smart", nullptr);
  Json on111 = patched(kProfile110, 11, "smart", nullptr);
  Json on112 = patched(kProfile110, 12, "smart", nullptr);

  // 1.10: the fixed table routes DNS to dns-out; the TUN sniffs.
  EXPECT_EQ(on110["route"]["rules"][0], (Json{{"protocol", "dns"}, {"outbound", "dns-out"}}));
  EXPECT_EQ(on110["inbounds"][0]["sniff"], true);
  EXPECT_EQ(on110["dns"]["servers"][0]["address"], "1.1.1.1");

  // 1.11: sniff and hijack-dns actions, the group loses the dropped dns
  // outbound; the TUN keeps its sniff only for the destination override,
  // which no rule action gives.
  EXPECT_EQ(on111["route"]["rules"][0], (Json{{"action", "sniff"}}));
  EXPECT_EQ(on111["route"]["rules"][1], (Json{{"protocol", "dns"}, {"action", "hijack-dns"}}));
  EXPECT_EQ(on111["inbounds"][0]["sniff_override_destination"], true);
  Json on113 = patched(kProfile110, 13, "smart", nullptr);
  EXPECT_FALSE(on113["inbounds"][0].contains("sniff"));
  EXPECT_FALSE(on113["inbounds"][0].contains("sniff_override_destination"));
  EXPECT_EQ(on111["outbounds"][0]["outbounds"], (Json{"nl", "de"}));
  EXPECT_EQ(on111["dns"]["servers"][0]["address"], "1.1.1.1");

  // 1.12: typed servers (the encrypted 1.1.1.1 becomes plain UDP), rcode as a
  // predefined answer, address_resolver and the outbound item as resolvers.
  const Json& servers = on112["dns"]["servers"];
  ASSERT_EQ(servers.size(), 3u) << servers.dump();
  EXPECT_EQ(servers[0], (Json{{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", kMain}}));
  EXPECT_EQ(servers[1], (Json{{"type", "local"}, {"tag", "local"}}));
  EXPECT_EQ(servers[2],
            (Json{{"type", "tls"}, {"tag", "ru"}, {"server", "dns.yandex.example"}, {"domain_resolver", "local"}}));
  const Json& rules = on112["dns"]["rules"];
  ASSERT_EQ(rules.size(), 2u) << rules.dump();
  EXPECT_EQ(rules[0], (Json{{"rule_set", {"geosite-ads"}}, {"action", "predefined"}, {"rcode", "REFUSED"}}));
  EXPECT_EQ(on112["route"]["default_domain_resolver"], "local");
}

TEST_F(SingboxDialects, ServerAddressesToTypedForm) {
  const struct {
    const char* address;
    Json want;  // without the tag
  } cases[] = {
      {"9.9.9.9", {{"type", "udp"}, {"server", "9.9.9.9"}}},
      {"9.9.9.9:5353", {{"type", "udp"}, {"server", "9.9.9.9"}, {"server_port", 5353}}},
      {"tcp://9.9.9.9:53", {{"type", "tcp"}, {"server", "9.9.9.9"}}},
      {"tls://dns.quad9.example:8853", {{"type", "tls"}, {"server", "dns.quad9.example"}, {"server_port", 8853}}},
      {"quic://dns.adguard.example", {{"type", "quic"}, {"server", "dns.adguard.example"}}},
      {"https://dns.quad9.example/dns-query", {{"type", "https"}, {"server", "dns.quad9.example"}}},
      {"h3://[2620:fe::fe]:8443/q", {{"type", "h3"}, {"server", "2620:fe::fe"}, {"server_port", 8443}, {"path", "/q"}}},
      {"dhcp://auto", {{"type", "dhcp"}}},
      {"dhcp://eth1", {{"type", "dhcp"}, {"interface", "eth1"}}},
      {"local", {{"type", "local"}}},
      {"https://8.8.8.8/dns-query", {{"type", "udp"}, {"server", "8.8.8.8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Json profile = {{"outbounds", Json::array()}, {"dns", {{"servers", {{{"tag", "s"}, {"address", c.address}}}}}}};
    Json want = c.want;
    want["tag"] = "s";
    Json doc = patched(profile.dump() + std::string(80, ' '), 12, "smart", nullptr);
    EXPECT_EQ(doc["dns"]["servers"][0], want);
    model::Reader reader(12, {});
    EXPECT_TRUE(reader.read(doc).ok()) << reader.read(doc).reason;
  }
}

// Typed servers written back in the address form for releases before 1.12.
TEST_F(SingboxDialects, TypedServersToAddressForm) {
  Json doc = patched(kProfile112, 11, "smart", nullptr);
  const Json& servers = doc["dns"]["servers"];
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[0], (Json{{"tag", "remote"}, {"address", "8.8.8.8"}, {"detour", kMain}}));
  EXPECT_EQ(servers[1], (Json{{"tag", "local"}, {"address", "local"}}));
  EXPECT_EQ(servers[2], (Json{{"tag", "ru"}, {"address", "tls://dns.yandex.example"}, {"address_resolver", "local"}}));
  EXPECT_EQ(servers[3], (Json{{"tag", "fake"}, {"address", "fakeip"}}));
  // The predefined answer: an rcode server the rule names.
  EXPECT_EQ(servers[4], (Json{{"tag", "kv-rcode-refused"}, {"address", "rcode://refused"}}));
  EXPECT_EQ(doc["dns"]["rules"][0],
            (Json{{"rule_set", {"geosite-ads"}}, {"action", "route"}, {"server", "kv-rcode-refused"}}));
  EXPECT_EQ(doc["dns"]["fakeip"], (Json{{"enabled", true}, {"inet4_range", "198.18.0.0/15"}}));
  EXPECT_FALSE(doc["route"].contains("default_domain_resolver"));
  EXPECT_FALSE(doc["outbounds"][1].contains("domain_resolver"));
}

// Legacy features without a conversion: the variable the release needs.
TEST_F(SingboxDialects, DeprecatedSwitchesPerRelease) {
  const std::string wireguard =
      R"({"outbounds":[{"type":"wireguard","tag":"wg"},{"type":"direct","tag":"d","domain_strategy":"ipv4_only"}],
          "dns":{"rules":[{"geosite":"ru","server":"x"}]}})";
  const struct {
    int minor;
    std::vector<std::string> want;
  } cases[] = {
      {10, {}},
      {11, {"ENABLE_DEPRECATED_GEOSITE=true"}},
      {12, {"ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true"}},
      {13, {"ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    EXPECT_EQ(kv::singboxSwitchesFor(wireguard, row(c.minor)), c.want);
  }
}

// The fixed direct rules name the profile's own direct outbound, or one added
// for them; nothing is left naming an outbound that went.
TEST_F(SingboxDialects, DirectOutboundAndDroppedNames) {
  const struct {
    const char* name;
    std::string outbounds;
    std::string final;
    std::string wantDirect;
    bool wantAdded;
  } cases[] = {
      {"own direct under another tag", R"([{"type":"direct","tag":"direct-out"},{"type":"vless","tag":"p"}])", "p",
       "direct-out", false},
      {"no direct outbound", R"([{"type":"vless","tag":"p"}])", "p", "direct", true},
      {"tag direct taken by another type", R"([{"type":"vless","tag":"direct"}])", "direct", "kv-direct", true},
      {"final on the dns outbound", R"([{"type":"vless","tag":"p"},{"type":"dns","tag":"dns-out"}])", "dns-out",
       "direct", true},
  };
  for (const auto& c : cases) {
    for (int minor : {11, 13}) {
      SCOPED_TRACE(std::string(c.name) + " on 1." + std::to_string(minor));
      Json doc = patched(R"({"outbounds":)" + c.outbounds + R"(,"route":{"final":")" + c.final + R"("}})", minor,
                         "smart", nullptr);
      const Json& rules = doc["route"]["rules"];
      EXPECT_EQ(rules[rules.size() - 1]["outbound"], c.wantDirect);
      EXPECT_EQ(rules[2]["outbound"], c.wantDirect);  // the private addresses
      size_t directs = 0;
      for (const Json& ob : doc["outbounds"]) directs += ob["type"] == "direct" && ob["tag"] == c.wantDirect;
      EXPECT_EQ(directs, 1u);
      EXPECT_EQ(doc["outbounds"].back()["tag"] == c.wantDirect, c.wantAdded);
      model::Reader reader(minor, {});
      EXPECT_TRUE(reader.start(doc).ok()) << reader.start(doc).reason << doc.dump(2);
    }
  }
}

// A profile patched for one release fits the releases that read the same
// forms (1.12 and 1.13), and no other: after a package upgrade it is patched anew.
TEST_F(SingboxDialects, PatchedProfileFitsItsRelease) {
  const std::set<std::pair<int, int>> fitting = {{10, 10}, {11, 11}, {12, 12}, {12, 13}, {13, 12}, {13, 13}};
  for (int written : {10, 11, 12, 13}) {
    for (const std::string* profile : {&kProfile110, &kProfile112}) {
      auto out = kv::PatchSingboxJSON(*profile, "127.0.0.1:9090", "s", "smart", "/etc/kelvanor-router", row(written));
      ASSERT_TRUE(out);
      for (int installed : {10, 11, 12, 13}) {
        SCOPED_TRACE("written for 1." + std::to_string(written) + ", installed 1." + std::to_string(installed));
        EXPECT_EQ(kv::singboxProfileFits(*out, row(installed)), fitting.contains({written, installed}));
      }
    }
  }
  EXPECT_FALSE(kv::singboxProfileFits("not json", row(13)));
}

// Patching a patched profile changes nothing, on every release: the
// conversions of the first patch are read back as what they stand for.
TEST_F(SingboxDialects, PatchingTwiceGivesTheSameText) {
  for (const std::string* profile : {&kProfile110, &kProfile112, &kProfileLegacyFields}) {
    for (int minor : {10, 11, 12, 13}) {
      for (const char* mode : {"smart", "global"}) {
        SCOPED_TRACE("1." + std::to_string(minor) + " " + mode + "\n" + profile->substr(0, 60));
        auto once = kv::PatchSingboxJSON(*profile, "127.0.0.1:9090", "s", mode, "/etc/kelvanor-router", row(minor));
        ASSERT_TRUE(once) << once.error().text;
        auto twice = kv::PatchSingboxJSON(*once, "127.0.0.1:9090", "s", mode, "/etc/kelvanor-router", row(minor));
        ASSERT_TRUE(twice) << twice.error().text;
        EXPECT_EQ(*twice, *once);
      }
    }
  }
}

// An inbound's legacy fields keep their effect where the release reads the
// rule actions instead: what a connection gets on the inbound is what it got
// on 1.10, except that every connection is sniffed from 1.11 on, and that
// 1.13 has no form of the destination override.
TEST_F(SingboxDialects, LegacyInboundFieldsKeepTheirEffect) {
  const Json original = *kv::parseJSON(kProfileLegacyFields);
  const struct {
    size_t index;
    model::Connection legacy;
  } cases[] = {
      {0, {true, "500ms", true, "", false, ""}},
      {1, {true, "1s", false, "prefer_ipv4", true, "5m"}},
      {2, {false, "", false, "ipv4_only", false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::connection(original, 10, c.index), c.legacy) << c.index;
    for (int minor : {10, 11, 12, 13}) {
      SCOPED_TRACE("inbound " + std::to_string(c.index) + " on 1." + std::to_string(minor));
      std::set<std::string> env;
      Json doc = patched(kProfileLegacyFields, minor, "smart", &env);
      model::Reader reader(minor, env);
      model::Outcome started = reader.start(doc);
      EXPECT_TRUE(started.ok()) << started.reason << "\n" << doc.dump(2);
      model::Connection want = c.legacy;
      if (minor >= 11) want.sniffed = true;
      if (minor >= 13) want.overrideDestination = false;
      EXPECT_EQ(model::connection(doc, minor, c.index), want) << doc["route"]["rules"].dump(2);
      if (minor >= 13) {
        for (const Json& in : doc["inbounds"]) {
          for (const char* gone : {"sniff", "sniff_override_destination", "sniff_timeout", "domain_strategy",
                                   "udp_disable_domain_unmapping"})
            EXPECT_FALSE(in.contains(gone)) << gone;
        }
      }
    }
  }
}

// The profile's own inbound option rules stay in the rewritten table when
// they only set options; a rule that redirects or matches more goes.
TEST_F(SingboxDialects, ProfilesInboundOptionRules) {
  const struct {
    const char* rule;
    bool kept;
  } cases[] = {
      {R"({"inbound":"mixed-in","action":"resolve","strategy":"prefer_ipv4"})", true},
      {R"({"inbound":["mixed-in"],"action":"route-options","udp_timeout":"1m"})", true},
      {R"({"inbound":["mixed-in"],"action":"sniff","sniffer":["tls"]})", true},
      {R"({"inbound":["mixed-in"],"action":"route-options","override_address":"192.168.1.10"})", false},
      {R"({"inbound":["mixed-in"],"action":"sniff","domain_suffix":["example"]})", false},
      {R"({"inbound":["mixed-in"],"action":"route-options"})", false},
      {R"({"action":"resolve","strategy":"ipv4_only"})", false},
      {R"({"inbound":["mixed-in"],"outbound":"nl"})", false},
  };
  for (const auto& c : cases) {
    for (int minor : {11, 13}) {
      SCOPED_TRACE(std::string(c.rule) + " on 1." + std::to_string(minor));
      const std::string profile =
          R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen_port":7890}],
              "outbounds":[{"type":"selector","tag":"main","outbounds":["nl"]},{"type":"vless","tag":"nl"}],
              "route":{"rules":[)" +
          std::string(c.rule) + "]}}";
      Json doc = patched(profile, minor, "smart", nullptr);
      const Json rule = *kv::parseJSON(c.rule);
      const Json& rules = doc["route"]["rules"];
      EXPECT_EQ(std::count(rules.begin(), rules.end(), rule), c.kept ? 1 : 0) << rules.dump(2);
      model::Reader reader(minor, {});
      EXPECT_TRUE(reader.start(doc).ok()) << reader.start(doc).reason;
    }
  }
}

// A legacy server's own strategy and client subnet follow the queries it
// answers into the typed form: every query gets from the patched profile on
// each release what the profile patched for 1.10 gives it.
TEST_F(SingboxDialects, LegacyServerOptionsFollowTheirQueries) {
  const struct {
    const char* domain;
    model::DNSQuery want;
  } cases[] = {
      {"mail.ru", {"ru", "ipv4_only", "198.51.100.0/24"}},
      {"printer.local", {"local", "prefer_ipv4", ""}},
      {"www.example", {"remote", "prefer_ipv6", "203.0.113.0/24"}},
      {"other.org", {"remote", "prefer_ipv6", "203.0.113.0/24"}},
  };
  for (int minor : {10, 11, 12, 13}) {
    std::set<std::string> env;
    Json doc = patched(kProfileLegacyFields, minor, "smart", &env);
    model::Reader reader(minor, env);
    model::Outcome read = reader.read(doc);
    EXPECT_TRUE(read.ok()) << read.reason;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.domain) + " on 1." + std::to_string(minor));
      EXPECT_EQ(model::dnsQueryFor(doc, c.domain), c.want) << doc["dns"].dump(2);
    }
  }
}

// A typed server with no address form (hosts) goes before 1.12, and with it
// everything that named it; a predefined answer with records has no form
// either. Nothing is left naming a server that is not there, and a rule's
// own strategy (which these releases do not read) goes.
TEST_F(SingboxDialects, NoNameOfAServerThatWent) {
  const std::string profile = R"({
    "dns": {
      "servers": [
        {"type": "hosts", "tag": "hosts", "predefined": {"router.lan": "192.168.1.1"}},
        {"type": "udp", "tag": "plain", "server": "9.9.9.9"},
        {"type": "tls", "tag": "dot", "server": "dns.quad9.example", "domain_resolver": "hosts"}
      ],
      "rules": [
        {"domain_suffix": [".lan"], "action": "route", "server": "hosts"},
        {"domain_suffix": [".ads"], "action": "predefined", "rcode": "NXDOMAIN"},
        {"domain_suffix": [".rec"], "action": "predefined", "answer": ["rec. IN A 192.0.2.1"]},
        {"domain_suffix": [".example"], "action": "route", "server": "dot", "strategy": "prefer_ipv6"}
      ],
      "final": "hosts"
    },
    "outbounds": [{"type": "selector", "tag": "main", "outbounds": ["p"]}, {"type": "vless", "tag": "p"}]
  })";
  const struct {
    const char* domain;
    model::DNSQuery want;
  } cases[] = {
      {"router.lan", {"plain", "ipv4_only", ""}},  // the rule went, the first server answers
      {"x.ads", {"", "", ""}},                     // refused as before
      {"www.example", {"dot", "ipv4_only", ""}},
  };
  for (int minor : {10, 11}) {
    SCOPED_TRACE("1." + std::to_string(minor));
    Json doc = patched(profile, minor, "smart", nullptr);
    model::Reader reader(minor, {});
    model::Outcome started = reader.start(doc);
    EXPECT_TRUE(started.ok()) << started.reason << "\n" << doc["dns"].dump(2);
    std::set<std::string> tags;
    for (const Json& s : doc["dns"]["servers"]) tags.insert(s.value("tag", ""));
    EXPECT_FALSE(tags.contains("hosts"));
    for (const Json& r : doc["dns"]["rules"]) {
      EXPECT_TRUE(tags.contains(r.value("server", ""))) << r.dump();
      EXPECT_FALSE(r.contains("answer")) << r.dump();
    }
    for (const auto& c : cases) EXPECT_EQ(model::dnsQueryFor(doc, c.domain), c.want) << c.domain;
  }
}

TEST(SingboxDialectFor, RowsAndRefusal) {
  const struct {
    int major, minor;
    int wantMinor;  // 0: refused
  } cases[] = {{1, 9, 0}, {0, 99, 0}, {1, 10, 10}, {1, 11, 11}, {1, 12, 12}, {1, 13, 13}, {1, 14, 13}, {2, 0, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    auto d = kv::singboxDialectFor(c.major, c.minor, "X.Y.Z");
    if (c.wantMinor == 0) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text, "sing-box X.Y.Z слишком старый: поддерживается sing-box 1.10 и новее");
    } else {
      ASSERT_TRUE(d) << d.error().text;
      EXPECT_EQ((*d)->minor, c.wantMinor);
    }
  }
}

}  // namespace
