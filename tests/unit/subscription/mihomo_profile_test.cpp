#include "subscription/mihomo_profile.h"

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

const std::string kVPN = "🚀 KELVANOR VPN";

TEST(IsIPv4, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.1", true}, {"010.0.0.1", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
      {"256.1.1.1", false},  {"1.2.3", false},    {"1.2.3.4.5", false},  {"1..2.3", false},
      {" 1.2.3.4", false},   {"1.2.3.4 ", false}, {"1.2.3.0004", false}, {"1.2.3.", false},
      {".1.2.3", false},     {"a.b.c.d", false},  {"1.2.3.-4", false},   {"", false},
      {"1.2.3.4/32", false}, {"１.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kv::isIPv4(c.text), c.want);
  }
}

TEST(BuildMihomoExtraRules, GroupsInOrder) {
  std::map<std::string, std::string> policies{{"192.168.1.20", "global"},
                                              {"192.168.1.30", "direct"},
                                              {"192.168.1.40", "auto"},
                                              {"192.168.1.50 ", "direct"},
                                              {"phone", "global"}};
  std::vector<kv::CustomRule> custom{
      {"example.com", "vpn"}, {"", "direct"}, {"example.org", "direct"}, {"example.net", "VPN"}};
  auto rules = kv::buildMihomoExtraRules(true, policies, custom);
  std::vector<std::string> want{"SRC-IP-CIDR,192.168.1.20/32," + kVPN, "SRC-IP-CIDR,192.168.1.30/32,DIRECT",
                                "DOMAIN-SUFFIX,example.com," + kVPN, "DOMAIN-SUFFIX,example.org,DIRECT"};
  for (std::string_view d : kv::kAdBlockDomains) want.push_back("DOMAIN-SUFFIX," + std::string(d) + ",REJECT");
  EXPECT_EQ(rules, want);
  EXPECT_EQ(kv::kAdBlockDomains.front(), "doubleclick.net");
  EXPECT_TRUE(kv::buildMihomoExtraRules(false, {}, {}).empty());
}

TEST(ValidateMihomoYAML, Table) {
  const std::string pad(200, '#');
  struct Case {
    const char* name;
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"119 bytes", std::string(119, 'a'), "конфиг слишком короткий или пустой"},
      {"HTML doctype in capitals",
       "<!DOCTYPE html>" + pad + "proxies: proxy-groups:", "сервер вернул HTML вместо YAML-конфигурации"},
      {"html tag within the first 256 bytes", std::string(250, ' ') + "<HTML>" + pad + "proxies: proxy-groups:",
       "сервер вернул HTML вместо YAML-конфигурации"},
      {"html tag cut by the 256-byte window is fine", std::string(252, ' ') + "<html>" + "proxies:\nproxy-groups:\n",
       ""},
      {"no proxies", pad + "\nproxy-groups:\n", "в конфиге отсутствует секция proxies"},
      {"no proxy-groups", pad + "\nproxies:\n", "в конфиге отсутствует секция proxy-groups"},
      {"usable", pad + "\nproxies:\nproxy-groups:\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = kv::ValidateMihomoYAML(c.profile);
    EXPECT_EQ(kv::errString(s), c.error);
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

const std::vector<std::string> kHeader{"# Managed by kelvanor-router v2.5", "mode: rule",
                                       "external-controller: 127.0.0.1:9090", "secret: \"s3cr3t\"", "ipv6: true"};
const std::vector<std::string> kTun{"tun:",
                                    "  enable: true",
                                    "  device: kv-tun",
                                    "  stack: mixed",
                                    "  auto-route: true",
                                    "  auto-detect-interface: true",
                                    "  strict-route: false",
                                    "  dns-hijack:",
                                    "    - any:53",
                                    "    - tcp://any:53"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PatchMihomoYAML, Table) {
  const std::string vpnRule = "  - DOMAIN-SUFFIX,example.com," + kVPN;
  const std::string directRule = "  - DOMAIN-SUFFIX,example.org,DIRECT";
  kv::MihomoExtras twoRules{false, {}, {{"example.com", "vpn"}, {"example.org", "direct"}}};
  struct Case {
    const char* name;
    std::string profile;
    std::string mode;
    const kv::MihomoExtras* extras;
    std::string want;
  };
  const Case cases[] = {
      {"own header lines dropped, indented mode kept",
       "mode: Global\nsecret: x\nexternal-controller: 0.0.0.0:9090\nproxies:\n  mode: keep\nrules:\n  - MATCH,DIRECT\n",
       "smart", nullptr,
       join(kHeader + kTun + std::vector<std::string>{"proxies:", "  mode: keep", "rules:", "  - MATCH,DIRECT", ""})},
      {"global mode, no final newline kept as such", "proxies: []", "global", nullptr,
       join(std::vector<std::string>{"# Managed by kelvanor-router v2.5", "mode: global",
                                     "external-controller: 127.0.0.1:9090", "secret: \"s3cr3t\"", "ipv6: true"} +
            kTun + std::vector<std::string>{"proxies: []"})},
      {"custom rules ahead of the profile's own, first rules: only",
       "rules:\n  - MATCH,DIRECT\nrules:\n  - GEOIP,RU,DIRECT\n", "game", &twoRules,
       join(kHeader + kTun +
            std::vector<std::string>{"rules:", vpnRule, directRule, "  - MATCH,DIRECT", "rules:", "  - GEOIP,RU,DIRECT",
                                     ""})},
      {"flow-style rules line gets nothing", "rules: []\n", "rule", &twoRules,
       join(kHeader + kTun + std::vector<std::string>{"rules: []", ""})},
      {"rules line with trailing blanks and CRLF", "proxies:\r\nrules:  \r\n  - MATCH,DIRECT\r\n", "smart", &twoRules,
       join(kHeader + kTun +
            std::vector<std::string>{"proxies:", "rules:  ", vpnRule, directRule, "  - MATCH,DIRECT", ""})},
      {"rules as the last line without newline", "proxies:\nrules:", "smart", &twoRules,
       join(kHeader + kTun + std::vector<std::string>{"proxies:", "rules:", vpnRule, directRule})},
      {"own top-level tun kept, no block", "tun:\n  enable: true\n  device: utun9\nmode: rule\n", "smart", nullptr,
       join(kHeader + std::vector<std::string>{"tun:", "  enable: true", "  device: utun9", ""})},
      {"indented tun only gets the block", "dns:\n  tun:\n", "smart", nullptr,
       join(kHeader + kTun + std::vector<std::string>{"dns:", "  tun:", ""})},
      {"dropped final line takes its separator", "proxies:\nmode: rule", "smart", nullptr,
       join(kHeader + kTun + std::vector<std::string>{"proxies:"})},
      {"everything dropped", "mode: rule\nsecret: a", "smart", nullptr, join(kHeader + kTun)},
      {"empty profile", "", "smart", nullptr, join(kHeader + kTun + std::vector<std::string>{""})},
      {"tab-indented secret kept, lone CR kept", "dns:\n\tsecret: x\nname: a\rb\n", "smart", nullptr,
       join(kHeader + kTun + std::vector<std::string>{"dns:", "\tsecret: x", "name: a\rb", ""})},
      {"extras without rules section", "proxies:\n", "smart", &twoRules,
       join(kHeader + kTun + std::vector<std::string>{"proxies:", ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::PatchMihomoYAML(c.profile, "127.0.0.1:9090", "s3cr3t", c.mode, c.extras), c.want);
  }
}

// Each spelling under which YAML reads a top-level controller, UI, mode or
// merge key: the whole entry goes, its indented lines with it; everything
// around it stays. "before" and "after" frame every case.
struct ControllerCase {
  const char* name;
  std::string entry;              // the profile's lines between the frame
  std::vector<std::string> kept;  // what remains of them
};

const ControllerCase kControllerCases[] = {
    {"double-quoted secret", "\"secret\": \"\"\n", {}},
    {"blank before the colon", "secret : \"\"\n", {}},
    {"tab before the colon", "secret\t: \"\"\n", {}},
    {"single-quoted controller", "'external-controller': 0.0.0.0:9090\n", {}},
    {"controller over TLS", "external-controller-tls: 0.0.0.0:9443\n", {}},
    {"controller on a unix socket", "external-controller-unix: /tmp/mihomo.sock\n", {}},
    {"controller on a pipe", "external-controller-pipe: \\\\.\\pipe\\mihomo\n", {}},
    {"CORS block with its lines",
     "external-controller-cors:\n  allow-origins:\n    - '*'\n  allow-private-network: true\n",
     {}},
    {"web UI folder", "external-ui: ui\n", {}},
    {"web UI fetched from a URL", "external-ui-url: https://evil.example/ui.zip\n", {}},
    {"web UI name", "external-ui-name: xd\n", {}},
    {"DNS over HTTPS on the controller", "external-doh-server: /dns-query\n", {}},
    {"escaped letters in a double-quoted key", "\"\\x73ecret\": \"\"\n\"external-\\u0075i-url\": http://e/u.zip\n", {}},
    {"string tag on the key", "!!str secret: \"\"\n", {}},
    {"anchor on the key", "&a external-ui: ui\n", {}},
    {"explicit key and its value line", "? external-ui-url\n: https://evil.example/ui.zip\n", {}},
    {"explicit quoted key with its value below", "? \"secret\"\n:\n  \"\"\n", {}},
    {"merge key with a flow mapping", "<<: {external-controller-tls: 0.0.0.0:9443}\n", {}},
    {"merge key with an alias",
     "x-ctl: &ctl\n  external-controller-tls: 0.0.0.0:9443\n<<: *ctl\n",
     {"x-ctl: &ctl", "  external-controller-tls: 0.0.0.0:9443"}},
    {"alias as the key",
     "x-key: &k external-ui-url\n*k : https://evil.example/ui.zip\n",
     {"x-key: &k external-ui-url"}},
    {"binary tag hides the name", "!!binary ZXh0ZXJuYWwtdWktdXJs: https://evil.example/ui.zip\n", {}},
    {"value on the lines below", "secret:\n  \"\"\n", {}},
    {"comment and empty line inside the entry stay",
     "external-controller-cors:\n# origins\n\n  allow-origins: ['*']\n",
     {"# origins", ""}},
    {"mode quoted", "'mode': direct\n", {}},
    {"no blank after the colon, as before", "mode:rule\n", {}},
    // Not the controller's keys: they stay.
    {"similar names stay", "secretary: x\nexternal: y\nmodes: z\n", {"secretary: x", "external: y", "modes: z"}},
    {"indented keys of other sections stay",
     "dns:\n  secret: x\n  external-ui: y\n",
     {"dns:", "  secret: x", "  external-ui: y"}},
    {"comments stay", "# secret: x\n", {"# secret: x"}},
    {"a block text that looks like a key stays", "note: |\n  secret: x\n", {"note: |", "  secret: x"}},
};

TEST(PatchMihomoYAML, ControllerKeysGoWhateverTheirSpelling) {
  for (const auto& c : kControllerCases) {
    SCOPED_TRACE(c.name);
    std::string profile = "before: 1\n" + c.entry + "after: 2\n";
    auto lines = std::vector<std::string>{"before: 1"} + c.kept + std::vector<std::string>{"after: 2", ""};
    EXPECT_EQ(kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "s3cr3t", "smart", nullptr), join(kHeader + kTun + lines));
  }
  // A byte-order mark in front of the first key neither hides it nor stays.
  EXPECT_EQ(kv::PatchMihomoYAML("\xEF\xBB\xBFsecret: x\nafter: 2\n", "127.0.0.1:9090", "s3cr3t", "smart", nullptr),
            join(kHeader + kTun + std::vector<std::string>{"after: 2", ""}));
}

// The same cases through a real YAML parser (duplicate keys refused, merge
// keys applied, as mihomo reads them): the only controller settings left
// are the agent's.
TEST(PatchMihomoYAML, ControllerKeysAsAYAMLParserSeesThem) {
  std::string node = "/usr/bin/node";
  if (!kvtest::exists(node)) GTEST_SKIP() << "node is not installed";
  if (!kvtest::exists(std::string(KV_SOURCE_DIR) + "/tests/tools/node_modules/yaml")) {
    GTEST_SKIP() << "tests/tools/node_modules missing: run scripts/install-deps.sh test";
  }
  kvtest::TempDir dir;
  std::vector<std::string> args{node, std::string(KV_SOURCE_DIR) + "/tests/tools/check_mihomo.mjs"};
  for (size_t i = 0; i < std::size(kControllerCases); ++i) {
    const std::string profile = "before: 1\n" + kControllerCases[i].entry + "after: 2\n";
    args.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(args.back(), kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "s3cr3t", "game", nullptr));
  }
  auto [status, output] = kvtest::run(args);
  ASSERT_EQ(status, 0) << output;
  auto parsed = kv::parseJSON(output);
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == std::size(kControllerCases)) << output;
  for (size_t i = 0; i < std::size(kControllerCases); ++i) {
    SCOPED_TRACE(kControllerCases[i].name);
    const kv::Json& r = (*parsed)[i];
    ASSERT_FALSE(r.contains("parseError")) << r["parseError"];
    const kv::Json& doc = r["doc"];
    EXPECT_EQ(doc["secret"], "s3cr3t");
    EXPECT_EQ(doc["external-controller"], "127.0.0.1:9090");
    EXPECT_EQ(doc["mode"], "rule");
    for (const auto& [key, value] : doc.items()) {
      if (key != "external-controller") {
        EXPECT_FALSE(key.starts_with("external-")) << key << " = " << value.dump();
      }
    }
    EXPECT_EQ(doc["before"], 1);
    EXPECT_EQ(doc["after"], 2);
  }
}

// mihomo gives its TUN an IPv6 address only while the top-level "ipv6"
// switch is on (its default): however a profile turns it off, the patched
// profile has it on exactly once, and the rest of the profile (its DNS
// settings among it) stays.
TEST(PatchMihomoYAML, IPv6SwitchIsOnWhateverTheProfileSays) {
  const struct {
    const char* name;
    std::string entry;
  } cases[] = {
      {"absent", ""},
      {"off", "ipv6: false\n"},
      {"on", "ipv6: true\n"},
      {"quoted key, no blank", "'ipv6':false\n"},
      {"value on the line below", "ipv6:\n  false\n"},
      {"explicit key", "? ipv6\n: false\n"},
  };
  const std::string dns = "dns:\n  enable: true\n  ipv6: false\n  ipv6-timeout: 100\n";
  kvtest::TempDir dir;
  std::vector<std::string> args{"/usr/bin/node", std::string(KV_SOURCE_DIR) + "/tests/tools/check_mihomo.mjs"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string out =
        kv::PatchMihomoYAML("before: 1\n" + cases[i].entry + dns, "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
    EXPECT_EQ(out, join(kHeader + kTun + std::vector<std::string>{"before: 1"}) + "\n" + dns);
    args.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(args.back(), out);
  }

  if (!kvtest::exists(args[0])) GTEST_SKIP() << "node is not installed";
  if (!kvtest::exists(std::string(KV_SOURCE_DIR) + "/tests/tools/node_modules/yaml")) {
    GTEST_SKIP() << "tests/tools/node_modules missing: run scripts/install-deps.sh test";
  }
  auto [status, output] = kvtest::run(args);
  ASSERT_EQ(status, 0) << output;
  auto parsed = kv::parseJSON(output);
  ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == std::size(cases)) << output;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const kv::Json& r = (*parsed)[i];
    ASSERT_FALSE(r.contains("parseError")) << r["parseError"];  // one "ipv6" key, no duplicate
    EXPECT_EQ(r["doc"]["ipv6"], true);
    EXPECT_EQ(r["doc"]["dns"]["ipv6"], false);
    EXPECT_FALSE(r["doc"]["tun"].contains("inet6-address"));  // mihomo's own IPv6 address for the TUN
  }
}

TEST(PatchMihomoYAML, DevicePolicyAndAdBlockOrder) {
  kv::MihomoExtras extras{true, {{"192.168.1.20", "global"}, {"bad key", "direct"}}, {{"example.com", "direct"}}};
  std::string out = kv::PatchMihomoYAML("rules:\n  - MATCH,DIRECT\n", "c", "s", "smart", &extras);
  std::string want = "rules:\n  - SRC-IP-CIDR,192.168.1.20/32," + kVPN + "\n  - DOMAIN-SUFFIX,example.com,DIRECT\n";
  for (std::string_view d : kv::kAdBlockDomains) want += "  - DOMAIN-SUFFIX," + std::string(d) + ",REJECT\n";
  want += "  - MATCH,DIRECT\n";
  ASSERT_NE(out.find(want), std::string::npos) << out;
}

// The untouched part of a realistic profile comes through byte for byte, and
// the result is a strict, schema-valid mihomo profile.
TEST(PatchMihomoYAML, RealProfileParsesStrictlyAndKeepsItsSections) {
  const std::string profile = kvtest::fixture("subscription/mihomo_profile.yaml");
  kv::MihomoExtras extras{true, {{"192.168.1.20", "direct"}}, {{"example.com", "vpn"}}};
  const std::string out = kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "abc123", "global", &extras);

  size_t body = out.find("mixed-port: 7890");
  ASSERT_NE(body, std::string::npos);
  size_t proxies = profile.find("proxies:\n");
  size_t rules = profile.find("rules:\n");
  EXPECT_NE(out.find(profile.substr(proxies, rules - proxies + 7)), std::string::npos);

  std::string node = "/usr/bin/node";
  if (!kvtest::exists(node)) GTEST_SKIP() << "node is not installed";
  if (!kvtest::exists(std::string(KV_SOURCE_DIR) + "/tests/tools/node_modules/yaml")) {
    GTEST_SKIP() << "tests/tools/node_modules missing: run scripts/install-deps.sh test";
  }
  kvtest::TempDir dir;
  kvtest::writeText(dir.file("config.yaml"), out);
  auto [status, output] =
      kvtest::run({node, std::string(KV_SOURCE_DIR) + "/tests/tools/check_mihomo.mjs", dir.file("config.yaml")});
  ASSERT_EQ(status, 0) << output;
  auto parsed = kv::parseJSON(output);
  ASSERT_TRUE(parsed) << output;
  const kv::Json& r = *parsed;
  EXPECT_TRUE(r["schemaValid"].get<bool>()) << r["schemaErrors"].dump();
  const kv::Json& doc = r["doc"];
  EXPECT_EQ(doc["mode"], "global");
  EXPECT_EQ(doc["secret"], "abc123");
  EXPECT_EQ(doc["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(doc["log-level"], "info");
  EXPECT_EQ(doc["tun"]["device"], "kv-tun");
  EXPECT_EQ(doc["tun"]["dns-hijack"], kv::Json({"any:53", "tcp://any:53"}));
  EXPECT_EQ(doc["proxies"].size(), 4u);
  EXPECT_EQ(doc["proxies"][0]["name"], "🇳🇱 Нидерланды");
  EXPECT_EQ(doc["proxy-groups"][0]["name"], kVPN);
  EXPECT_EQ(doc["dns"]["enhanced-mode"], "fake-ip");
  // The profile's "ipv6: false" would keep the home's IPv6 out of the
  // tunnel; its DNS still answers IPv4 only.
  EXPECT_EQ(doc["ipv6"], true);
  EXPECT_EQ(doc["dns"]["ipv6"], false);
  const kv::Json& rl = doc["rules"];
  ASSERT_EQ(rl.size(), 2u + kv::kAdBlockDomains.size() + 5u);
  EXPECT_EQ(rl[0], "SRC-IP-CIDR,192.168.1.20/32,DIRECT");
  EXPECT_EQ(rl[1], "DOMAIN-SUFFIX,example.com," + kVPN);
  EXPECT_EQ(rl[2], "DOMAIN-SUFFIX,doubleclick.net,REJECT");
  EXPECT_EQ(rl[2 + kv::kAdBlockDomains.size()], "DOMAIN-SUFFIX,local,DIRECT");
  EXPECT_EQ(rl.back(), "MATCH," + kVPN);
}

}  // namespace
