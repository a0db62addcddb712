// The parts of the mihomo patch that the router itself depends on, read back
// the way the core reads them (an independent YAML 1.1 reader, PyYAML's,
// strict about repeated keys): the user's rules as items of their own in
// whatever indentation the provider's writer chose, the router's TUN and a
// resolver behind its DNS hijack.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core_view.h"
#include "subscription/mihomo_profile.h"
#include "support/test_support.h"

namespace {

const std::string kVPN = "🚀 KELVANOR VPN";
const std::string kGroups =
    "proxies:\n  - {name: NL, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: " +
    kVPN + ", type: select, proxies: [NL]}\n";

// A rule, a device policy and ad-blocking: every group of extra rules.
const kv::MihomoExtras kExtras{true, {{"192.168.1.20", "direct"}}, {{"example.com", "vpn"}}};

std::vector<std::string> extraRules() {
  return kv::buildMihomoExtraRules(kExtras.AdBlock, kExtras.DevicePolicies, kExtras.CustomRules);
}

// The patched profiles as the core's reader sees them, one document each.
std::vector<kv::Json> readBack(const std::vector<std::string>& texts) {
  kvtest::TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < texts.size(); ++i) {
    files.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(files.back(), texts[i]);
  }
  auto views = kvtest::coreView("mihomo", files);
  if (views.size() != texts.size()) ADD_FAILURE() << "python3-yaml is not installed: run scripts/install-deps.sh test";
  return views;
}

std::vector<std::string> asStrings(const kv::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const kv::Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

TEST(MihomoExtraRules, GoAheadOfTheProfilesOwnInEveryIndentation) {
  const std::vector<std::string> own = {"DOMAIN-SUFFIX,local,DIRECT", "GEOIP,RU,DIRECT", "MATCH," + kVPN};
  struct Case {
    const char* name;
    std::string rules;     // the profile's rules entry
    std::string wantLine;  // how the first extra rule is written
    bool ownRules = true;  // the profile's own rules (else none)
  };
  const Case cases[] = {
      {"two blanks", "rules:\n  - DOMAIN-SUFFIX,local,DIRECT\n  - GEOIP,RU,DIRECT\n  - MATCH," + kVPN + "\n",
       "\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"PyYAML: items at the key's column",
       "rules:\n- DOMAIN-SUFFIX,local,DIRECT\n- GEOIP,RU,DIRECT\n- MATCH," + kVPN + "\n",
       "\n- SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"yaml.v3: four blanks",
       "rules:\n    - DOMAIN-SUFFIX,local,DIRECT\n    - GEOIP,RU,DIRECT\n    - MATCH," + kVPN + "\n",
       "\n    - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"comment after the key, comment lines before the items",
       "rules: # the provider's\n\n  # local first\n  - DOMAIN-SUFFIX,local,DIRECT\n  - GEOIP,RU,DIRECT\n  - MATCH," +
           kVPN + "\n",
       "\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"anchored list, quoted first item",
       "rules: &r\n   - 'DOMAIN-SUFFIX,local,DIRECT'\n   - GEOIP,RU,DIRECT\n   - \"MATCH," + kVPN + "\"\n",
       "\n   - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"CRLF line ends",
       "rules:\r\n# a comment at the first column\r\n - DOMAIN-SUFFIX,local,DIRECT\r\n - GEOIP,RU,DIRECT\r\n - MATCH," +
           kVPN + "\r\n",
       "\n - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n"},
      {"flow list", "rules: ['DOMAIN-SUFFIX,local,DIRECT', 'GEOIP,RU,DIRECT', 'MATCH," + kVPN + "']\n",
       "rules: ['SRC-IP-CIDR,192.168.1.20/32,DIRECT', "},
      {"flow list over lines",
       "rules: [\n  \"DOMAIN-SUFFIX,local,DIRECT\",\n  \"GEOIP,RU,DIRECT\",\n  \"MATCH," + kVPN + "\"\n]\n",
       "rules: ['SRC-IP-CIDR,192.168.1.20/32,DIRECT', "},
      {"empty flow list", "rules: []\n", "rules: ['SRC-IP-CIDR,192.168.1.20/32,DIRECT', ", false},
      {"no value", "rules:\n", "rules:\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n", false},
      {"null with a comment", "rules: ~ # none yet\n", "\nrules:\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n", false},
      {"null, last line without a line break", "rules: null", "\nrules:\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n",
       false},
      {"no rules entry at all", "", "\nrules:\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n", false},
      {"last line without a line break", "rules:", "rules:\n  - SRC-IP-CIDR,192.168.1.20/32,DIRECT\n", false},
  };
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = kv::PatchMihomoYAML(kGroups + c.rules, "127.0.0.1:9090", "s", "smart", &kExtras);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_NE(out->find(c.wantLine), std::string::npos) << *out;
    outputs.push_back(*out);
  }
  auto views = readBack(outputs);
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(views[i].contains("parseError")) << views[i]["parseError"] << "\n" << outputs[i];
    std::vector<std::string> want = extraRules();
    if (cases[i].ownRules) want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(asStrings(views[i]["doc"]["rules"]), want) << outputs[i];
  }
}

// A rules value that is no list: the core would not read it as rules, and
// the agent has nowhere to put the user's.
TEST(MihomoExtraRules, RulesThatAreNoListAreRefused) {
  for (const std::string rules : {"rules: MATCH,DIRECT\n", "rules: \"MATCH,DIRECT\"\n", "base: &r [MATCH]\nrules: *r\n",
                                  "rules:\n  a: b\n", "rules: {a: b}\n", "rules: |\n  MATCH,DIRECT\n"}) {
    SCOPED_TRACE(rules);
    auto out = kv::PatchMihomoYAML(kGroups + rules, "127.0.0.1:9090", "s", "smart", &kExtras);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().text,
              "раздел rules конфига — не список правил: агенту некуда добавить правила устройств, пользователя и "
              "блокировки рекламы");
    // Without extra rules there is nothing to put in: the core judges the profile.
    EXPECT_TRUE(kv::PatchMihomoYAML(kGroups + rules, "127.0.0.1:9090", "s", "smart", nullptr).has_value());
  }
}

// Whole profiles as three writers write them: the provider's two blanks,
// PyYAML (items at the key's column, a TUN that is off, named "Meta", and no
// DNS) and Go's yaml.v3 (four blanks, a TUN named "utun0"). The yaml.v3 file
// is that library's own output (gopkg.in/yaml.v3 3.0.1 encoding the profile
// read into a yaml.Node with its styles cleared): sequences in a sequence's
// mapping two blanks further in, and every emoji double-quoted as a \U
// escape, "MATCH,\U0001F680 KELVANOR VPN" included.
TEST(MihomoExtraRules, WholeProfilesOfThreeWriters) {
  const char* files[] = {"subscription/mihomo_profile.yaml", "subscription/mihomo_pyyaml.yaml",
                         "subscription/mihomo_yamlv3.yaml"};
  std::vector<std::string> outputs;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    auto out = kv::PatchMihomoYAML(kvtest::fixture(f), "127.0.0.1:9090", "s", "global", &kExtras);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    outputs.push_back(*out);
  }
  // The fake core, which reads the rules as mihomo does, takes each.
  kvtest::TempDir dir;
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    kvtest::writeText(dir.file("config.yaml"), outputs[i]);
    auto [status, output] = kvtest::run({KV_FAKE_fake_core, "-t", "-d", dir.path(), "-f", dir.file("config.yaml")});
    EXPECT_EQ(status, 0) << output;
  }
  auto views = readBack(outputs);
  ASSERT_EQ(views.size(), std::size(files));
  const std::vector<std::string> own = {"DOMAIN-SUFFIX,local,DIRECT", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                                        "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "GEOIP,RU,DIRECT", "MATCH," + kVPN};
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_FALSE(views[i].contains("parseError")) << views[i]["parseError"] << "\n" << outputs[i];
    const kv::Json& doc = views[i]["doc"];
    std::vector<std::string> want = extraRules();
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(asStrings(doc["rules"]), want);
    EXPECT_EQ(doc["mode"], "global");
    EXPECT_EQ(doc["proxy-groups"][0]["name"], kVPN);
    EXPECT_EQ(doc["tun"]["enable"], true);
    EXPECT_EQ(doc["tun"]["device"], "kv-tun");
    EXPECT_EQ(doc["tun"]["auto-route"], true);
    EXPECT_EQ(asStrings(doc["tun"]["dns-hijack"]), (std::vector<std::string>{"any:53", "tcp://any:53"}));
    EXPECT_EQ(doc["dns"]["enable"], true);
  }
  // The profile's own other TUN keys stay; its own DNS stays where it is on.
  EXPECT_EQ(views[1]["doc"]["tun"]["stack"], "gvisor");
  EXPECT_EQ(views[1]["doc"]["tun"]["mtu"], 1400);
  EXPECT_EQ(asStrings(views[1]["doc"]["dns"]["nameserver"]),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "77.88.8.8"}));
  EXPECT_EQ(views[2]["doc"]["tun"]["stack"], "system");
  EXPECT_EQ(views[2]["doc"]["dns"]["enhanced-mode"], "fake-ip");
  EXPECT_EQ(views[0]["doc"]["dns"]["enhanced-mode"], "fake-ip");
}

// Each shape of a profile's own TUN: the router's four keys win, every other
// key of the profile's stays, and no key is there twice (the reader refuses
// a repeated key, as mihomo's does).
TEST(MihomoRouterTun, TheRoutersKeysWinTheProfilesOthersStay) {
  struct Case {
    const char* name;
    std::string tun;
    kv::Json kept;  // the profile's keys that stay, with their values
  };
  const Case cases[] = {
      {"mihomo's sample: off, named Meta",
       "tun:\n  enable: false\n  stack: gvisor\n  device: Meta\n  auto-route: false\n  dns-hijack:\n    - "
       "198.18.0.2:53\n  mtu: 9000\n",
       {{"stack", "gvisor"}, {"mtu", 9000}}},
      {"flow mapping",
       "tun: {enable: false, device: utun9, stack: system, strict-route: true}\n",
       {{"stack", "system"}, {"strict-route", true}}},
      {"four blanks, quoted keys",
       "tun:\n    \"enable\": false\n    'device': x\n    inet4-address: [198.19.0.1/30]\n",
       {{"inet4-address", {"198.19.0.1/30"}}, {"stack", "mixed"}}},
      {"merged from an anchor",
       "base: &t {enable: false, device: Meta, mtu: 1500}\ntun:\n  <<: *t\n  stack: gvisor\n",
       {{"mtu", 1500}, {"stack", "gvisor"}}},
      {"no value", "tun:\n", {{"stack", "mixed"}, {"strict-route", false}}},
      {"an alias", "base: &t {enable: false}\ntun: *t\n", {{"stack", "mixed"}}},
  };
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = kv::PatchMihomoYAML(kGroups + c.tun, "127.0.0.1:9090", "s", "smart", nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    outputs.push_back(*out);
  }
  auto views = readBack(outputs);
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(views[i].contains("parseError")) << views[i]["parseError"] << "\n" << outputs[i];
    const kv::Json& tun = views[i]["doc"]["tun"];
    EXPECT_EQ(tun["enable"], true) << outputs[i];
    EXPECT_EQ(tun["device"], "kv-tun");
    EXPECT_EQ(tun["auto-route"], true);
    EXPECT_EQ(asStrings(tun["dns-hijack"]), (std::vector<std::string>{"any:53", "tcp://any:53"}));
    for (const auto& [key, value] : cases[i].kept.items()) EXPECT_EQ(tun[key], value) << key;
  }
}

// The TUN hijacks the home's DNS into mihomo: a profile whose resolver is
// off or missing gets one, a profile's own that is on stays as it is.
TEST(MihomoRouterTun, AResolverIsBehindTheHijack) {
  struct Case {
    const char* name;
    std::string dns;
    bool own;  // the profile's own DNS stays
  };
  const Case cases[] = {
      {"none", "", false},
      {"off", "dns:\n  enable: false\n  nameserver: [https://9.9.9.9/dns-query]\n", false},
      {"no enable key", "dns:\n  nameserver: [https://9.9.9.9/dns-query]\n", false},
      {"no value", "dns:\n", false},
      {"on", "dns:\n  enable: true\n  nameserver: [https://9.9.9.9/dns-query]\n", true},
      {"on, as yaml.v3 reads a YAML 1.1 boolean", "dns: {enable: yes, nameserver: [https://9.9.9.9/dns-query]}\n",
       true},
      {"on through a merge", "base: &d {enable: true}\ndns:\n  <<: *d\n  nameserver: [https://9.9.9.9/dns-query]\n",
       true},
  };
  std::vector<std::string> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = kv::PatchMihomoYAML(kGroups + c.dns, "127.0.0.1:9090", "s", "smart", nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    outputs.push_back(*out);
  }
  auto views = readBack(outputs);
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(views[i].contains("parseError")) << views[i]["parseError"] << "\n" << outputs[i];
    const kv::Json& dns = views[i]["doc"]["dns"];
    EXPECT_TRUE(dns["enable"] == true || dns["enable"] == "yes") << outputs[i];
    const std::vector<std::string> own = {"https://9.9.9.9/dns-query"};
    const std::vector<std::string> router = {"1.1.1.1", "8.8.8.8", "77.88.8.8"};
    EXPECT_EQ(asStrings(dns["nameserver"]), cases[i].own ? own : router);
  }
}

}  // namespace
