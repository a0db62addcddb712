#include "subscription/mihomo_profile.h"

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core_view.h"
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
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The agent's TUN block, then its resolver block (the profile has neither).
const std::vector<std::string> kTunBlock{"tun:",
                                         "  enable: true",
                                         "  device: kv-tun",
                                         "  stack: mixed",
                                         "  auto-route: true",
                                         "  auto-detect-interface: true",
                                         "  strict-route: false",
                                         "  dns-hijack:",
                                         "    - any:53",
                                         "    - tcp://any:53"};
const std::vector<std::string> kDNSBlock{
    "dns:",          "  enable: true", "  ipv6: false", "  enhanced-mode: redir-host",
    "  nameserver:", "    - 1.1.1.1",  "    - 8.8.8.8", "    - 77.88.8.8"};
const std::vector<std::string> kBlocks = kTunBlock + kDNSBlock;

// libyaml counts characters, the patch cuts bytes: a proxy name with a
// character of each UTF-8 length and lead byte before a line the patch
// removes must leave that cut exactly on the line (one lead byte counted
// wrong shifts every cut after it).
TEST(PatchMihomoYAML, NamesOfEveryUTF8LeadClassKeepTheCutsOnTheirLines) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII", "Germany"},
      {"two bytes, lead C2 (NBSP)", "DE\u00a0\xC2\xA0"},
      {"two bytes, Cyrillic (D0, D1)", "Германия"},
      {"two bytes, lead DF (N'Ko)", "\xDF\x80"},
      {"three bytes, lead E0 (Thai)", "ประเทศไทย"},
      {"three bytes, lead E0 (Devanagari)", "भारत"},
      {"three bytes, lead E1 (Georgian)", "საქართველო"},
      {"three bytes, lead E3 (Japanese)", "日本 東京"},
      {"three bytes, lead ED (Hangul)", "대한민국 힣"},
      {"three bytes, lead EF (halfwidth)", "\xEF\xBD\xB1"},
      {"four bytes, lead F0 (flags)", "🇩🇪 🚀"},
      {"four bytes, lead F3", "\xF3\xA0\x80\x81"},
      {"four bytes, lead F4", "\xF4\x8F\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        "proxies:\n  - {name: \"" + c.text + "\", type: direct}\n  - name: " + c.text + c.text + "\n    type: direct\n";
    const std::string tail = "proxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    auto out =
        kv::PatchMihomoYAML(head + "mode: global\nsecret: old\n" + tail, "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(*out, join(kHeader + kBlocks) + "\n" + head + tail);
  }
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
       join(kHeader + kBlocks +
            std::vector<std::string>{"proxies:", "  mode: keep", "rules:", "  - MATCH,DIRECT", ""})},
      {"global mode, no final newline kept as such", "proxies: []", "global", nullptr,
       join(std::vector<std::string>{"# Managed by kelvanor-router v2.5", "mode: global",
                                     "external-controller: 127.0.0.1:9090", "secret: \"s3cr3t\"", "ipv6: true"} +
            kBlocks + std::vector<std::string>{"proxies: []"})},
      {"custom rules ahead of the profile's own, first rules: only",
       "rules:\n  - MATCH,DIRECT\nrules:\n  - GEOIP,RU,DIRECT\n", "game", &twoRules,
       join(kHeader + kBlocks +
            std::vector<std::string>{"rules:", vpnRule, directRule, "  - MATCH,DIRECT", "rules:", "  - GEOIP,RU,DIRECT",
                                     ""})},
      {"empty flow-style rules get quoted items", "rules: []\n", "rule", &twoRules,
       join(kHeader + kBlocks +
            std::vector<std::string>{
                "rules: ['DOMAIN-SUFFIX,example.com," + kVPN + "', 'DOMAIN-SUFFIX,example.org,DIRECT']", ""})},
      {"rules line with trailing blanks and CRLF", "proxies:\r\nrules:  \r\n  - MATCH,DIRECT\r\n", "smart", &twoRules,
       join(kHeader + kBlocks +
            std::vector<std::string>{"proxies:", "rules:  ", vpnRule, directRule, "  - MATCH,DIRECT", ""})},
      {"rules as the last line without newline", "proxies:\nrules:", "smart", &twoRules,
       join(kHeader + kBlocks + std::vector<std::string>{"proxies:", "rules:", vpnRule, directRule})},
      {"own top-level tun takes the router's keys, keeps its own",
       "tun:\n  enable: false\n  device: utun9\n  stack: gvisor\n  mtu: 9000\nmode: rule\n", "smart", nullptr,
       join(kHeader + kDNSBlock +
            std::vector<std::string>{"tun:", "  enable: true", "  device: kv-tun", "  auto-route: true",
                                     "  auto-detect-interface: true", "  strict-route: false", "  dns-hijack:",
                                     "  - any:53", "  - tcp://any:53", "  stack: gvisor", "  mtu: 9000", ""})},
      {"indented tun only gets the block", "sniffer:\n  tun:\n", "smart", nullptr,
       join(kHeader + kBlocks + std::vector<std::string>{"sniffer:", "  tun:", ""})},
      {"dropped final line takes its separator", "proxies:\nmode: rule", "smart", nullptr,
       join(kHeader + kBlocks + std::vector<std::string>{"proxies:"})},
      {"everything dropped", "mode: rule\nsecret: a", "smart", nullptr, join(kHeader + kBlocks)},
      {"empty profile", "", "smart", nullptr, join(kHeader + kBlocks + std::vector<std::string>{""})},
      {"indented secret kept, lone CR kept as a line break", "sniffer:\n  secret: x\nname: a\rb: c\n", "smart", nullptr,
       join(kHeader + kBlocks + std::vector<std::string>{"sniffer:", "  secret: x", "name: a\rb: c", ""})},
      {"tun after a lone CR is the profile's own", "name: a\rtun:\n  device: utun9\n", "smart", nullptr,
       join(kHeader + kDNSBlock +
            std::vector<std::string>{"name: a\rtun:", "  enable: true", "  device: kv-tun", "  auto-route: true",
                                     "  stack: mixed", "  auto-detect-interface: true", "  strict-route: false",
                                     "  dns-hijack:", "  - any:53", "  - tcp://any:53", ""})},
      {"explicit document: the header goes after its marker", "%YAML 1.1\n---\n# note\nsecret: x\nproxies: []\n",
       "smart", nullptr,
       join(std::vector<std::string>{"%YAML 1.1", "---", "# note"} + kHeader + kBlocks +
            std::vector<std::string>{"proxies: []", ""})},
      {"anchored root: the header goes into the mapping", "&root\nproxies: []\n", "smart", nullptr,
       join(std::vector<std::string>{"&root"} + kHeader + kBlocks + std::vector<std::string>{"proxies: []", ""})},
      {"only the first document counts", "proxies: []\n---\nsecret: x\n", "smart", nullptr,
       join(kHeader + kBlocks + std::vector<std::string>{"proxies: []", "---", "secret: x", ""})},
      {"comments only", "# nothing\n", "smart", nullptr,
       join(kHeader + kBlocks + std::vector<std::string>{"# nothing", ""})},
      {"extras without rules section get one", "proxies:\n", "smart", &twoRules,
       join(kHeader + kBlocks + std::vector<std::string>{"proxies:", "rules:", vpnRule, directRule, ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kv::PatchMihomoYAML(c.profile, "127.0.0.1:9090", "s3cr3t", c.mode, c.extras);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// Each spelling under which a YAML 1.1 reader (libyaml, the core's, PyYAML)
// reads a top-level controller, UI, mode, merge or tunnels key: the whole
// entry goes (key, value and the rest of their lines); everything around it
// stays byte for byte. "before" and "after" frame every case.
struct ControllerCase {
  const char* name;
  std::string entry;  // the profile's text between the frame
  std::string kept;   // what remains of it
  bool opensDoor;     // a YAML reader finds a key the patch drops in the entry
};

const std::string kNEL = "\xC2\x85", kLS = "\xE2\x80\xA8", kPS = "\xE2\x80\xA9";

const ControllerCase kControllerCases[] = {
    {"double-quoted secret", "\"secret\": \"\"\n", "", true},
    {"blank before the colon", "secret : \"\"\n", "", true},
    {"tab before the colon", "secret\t: \"\"\n", "", true},
    {"single-quoted controller", "'external-controller': 0.0.0.0:9090\n", "", true},
    {"controller over TLS", "external-controller-tls: 0.0.0.0:9443\n", "", true},
    {"controller on a unix socket", "external-controller-unix: /tmp/mihomo.sock\n", "", true},
    {"controller on a pipe", "external-controller-pipe: \\\\.\\pipe\\mihomo\n", "", true},
    {"CORS block with its lines",
     "external-controller-cors:\n  allow-origins:\n    - '*'\n  allow-private-network: true\n", "", true},
    {"CORS block in flow style over two lines",
     "external-controller-cors: {allow-origins: ['*'],\n  allow-private-network: true}\n", "", true},
    {"web UI folder", "external-ui: ui\n", "", true},
    {"web UI fetched from a URL", "external-ui-url: https://evil.example/ui.zip\n", "", true},
    {"web UI name", "external-ui-name: xd\n", "", true},
    {"DNS over HTTPS on the controller", "external-doh-server: /dns-query\n", "", true},
    {"escaped letters in a double-quoted key", "\"\\x73ecret\": \"\"\n\"external-\\u0075i-url\": http://e/u.zip\n", "",
     true},
    {"string tag on the key", "!!str secret: \"\"\n", "", true},
    {"anchor on the key", "&a external-ui: ui\n", "", true},
    {"explicit key and its value line", "? external-ui-url\n: https://evil.example/ui.zip\n", "", true},
    {"explicit quoted key with its value below", "? \"secret\"\n:\n  \"\"\n", "", true},
    {"explicit key as a literal block", "? |-\n  external-controller-tls\n: 0.0.0.0:9443\n", "", true},
    {"explicit key as a folded block", "? >-\n  secret\n: ''\n", "", true},
    {"explicit key on the line below its indicator", "?\n  external-ui\n: ui\n", "", true},
    {"explicit key without a value", "? secret\n", "", true},
    {"key after a bare CR", "x: 1\rexternal-controller-tls: 0.0.0.0:9443\n", "x: 1\r", true},
    {"key after NEL", "x: 1" + kNEL + "external-controller-unix: /tmp/m.sock\n", "x: 1" + kNEL, true},
    {"key after LS", "x: 1" + kLS + "external-ui: ui\n", "x: 1" + kLS, true},
    {"key after PS", "x: 1" + kPS + "secret: ''\n", "x: 1" + kPS, true},
    {"CRLF entry", "secret: x\r\nexternal-ui: ui\r\n", "", true},
    {"merge key with a flow mapping", "<<: {external-controller-tls: 0.0.0.0:9443}\n", "", true},
    {"merge key with an alias", "x-ctl: &ctl\n  external-controller-tls: 0.0.0.0:9443\n<<: *ctl\n",
     "x-ctl: &ctl\n  external-controller-tls: 0.0.0.0:9443\n", true},
    {"alias as the key", "x-key: &k external-ui-url\n*k : https://evil.example/ui.zip\n", "x-key: &k external-ui-url\n",
     true},
    {"binary tag hides the name", "!!binary ZXh0ZXJuYWwtdWktdXJs: https://evil.example/ui.zip\n", "", true},
    {"value on the lines below", "secret:\n  \"\"\n", "", true},
    {"comment after the value", "secret: x # old\n", "", true},
    {"comment and empty line inside the entry go with it",
     "external-controller-cors:\n# origins\n\n  allow-origins: ['*']\n", "", true},
    {"mode quoted", "'mode': direct\n", "", true},
    {"port forwards", "tunnels:\n  - tcp/udp,127.0.0.1:6553,192.168.1.10:22,proxy\n", "", true},
    // Not the controller's keys: they stay.
    {"similar names stay", "secretary: x\nexternal: y\nmodes: z\n", "secretary: x\nexternal: y\nmodes: z\n", false},
    {"indented keys of other sections stay", "sniffer:\n  secret: x\n  external-ui: y\n",
     "sniffer:\n  secret: x\n  external-ui: y\n", false},
    {"comments stay", "# secret: x\n", "# secret: x\n", false},
    {"a block text that looks like a key stays", "note: |\n  secret: x\n", "note: |\n  secret: x\n", false},
    {"a quoted text over lines that looks like a key stays", "note: \"a\nsecret: x\"\n", "note: \"a\nsecret: x\"\n",
     false},
};

std::string patched(const std::string& profile) {
  auto out = kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "s3cr3t", "game", nullptr);
  EXPECT_TRUE(out.has_value()) << out.error().text;
  return out.value_or("");
}

// An empty view need not point anywhere; libyaml asserts on a null input.
TEST(PatchMihomoYAML, EmptyViewWithoutStorage) {
  auto fromNull = kv::PatchMihomoYAML(std::string_view{}, "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
  auto fromEmpty = kv::PatchMihomoYAML(std::string(), "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
  ASSERT_TRUE(fromNull.has_value()) << fromNull.error().text;
  ASSERT_TRUE(fromEmpty.has_value()) << fromEmpty.error().text;
  EXPECT_EQ(*fromNull, *fromEmpty);
}

TEST(PatchMihomoYAML, ControllerKeysGoWhateverTheirSpelling) {
  for (const auto& c : kControllerCases) {
    SCOPED_TRACE(c.name);
    const std::string profile = "before: 1\n" + c.entry + "after: 2\n";
    EXPECT_EQ(patched(profile), join(kHeader + kBlocks) + "\nbefore: 1\n" + c.kept + "after: 2\n");
  }
  // A byte-order mark in front of the first key neither hides it nor stays.
  EXPECT_EQ(patched("\xEF\xBB\xBFsecret: x\nafter: 2\n"), join(kHeader + kBlocks) + "\nafter: 2\n");
}

bool hasDroppedKey(const kv::Json& doc) {
  for (const auto& [key, value] : doc.items()) {
    if (kv::isDroppedMihomoKey(key)) return true;
  }
  return false;
}

// The same cases through an independent YAML 1.1 reader (PyYAML's pure
// Python one: duplicate keys refused, merge keys applied, as mihomo reads
// them): each entry does give the core a key the patch drops, and after the
// patch the only controller settings are the agent's.
TEST(PatchMihomoYAML, ControllerKeysAsAYAMLReaderSeesThem) {
  kvtest::TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(kControllerCases); ++i) {
    const std::string profile = "before: 1\n" + kControllerCases[i].entry + "after: 2\n";
    files.push_back(dir.file(std::to_string(i) + ".in.yaml"));
    kvtest::writeText(files.back(), profile);
    files.push_back(dir.file(std::to_string(i) + ".out.yaml"));
    kvtest::writeText(files.back(), patched(profile));
  }
  auto views = kvtest::coreView("mihomo", files);
  if (views.empty()) FAIL() << "python3-yaml is not installed: run scripts/install-deps.sh test";
  for (size_t i = 0; i < std::size(kControllerCases); ++i) {
    SCOPED_TRACE(kControllerCases[i].name);
    const kv::Json& in = views[2 * i];
    const kv::Json& out = views[2 * i + 1];
    // (PyYAML alone refuses a tab before the colon, which libyaml reads.)
    if (!in.contains("parseError")) {
      EXPECT_EQ(hasDroppedKey(in["doc"]), kControllerCases[i].opensDoor) << in["doc"].dump();
    } else {
      EXPECT_EQ(kControllerCases[i].entry, "secret\t: \"\"\n") << in["parseError"];
    }
    ASSERT_FALSE(out.contains("parseError")) << out["parseError"];
    const kv::Json& doc = out["doc"];
    EXPECT_EQ(doc["secret"], "s3cr3t");
    EXPECT_EQ(doc["external-controller"], "127.0.0.1:9090");
    EXPECT_EQ(doc["mode"], "rule");
    EXPECT_EQ(doc["ipv6"], true);
    for (const auto& [key, value] : doc.items()) {
      if (key != "external-controller" && key != "secret" && key != "mode" && key != "ipv6") {
        EXPECT_FALSE(kv::isDroppedMihomoKey(key)) << key << " = " << value.dump();
      }
    }
    EXPECT_EQ(doc["before"], 1);
    EXPECT_EQ(doc["after"], 2);
  }
}

// Listeners of type "tunnel" forward a port of the router to an address the
// profile names; every other listener is a proxy port and stays. Each case's
// entry sits between "fwd: &fwd {...}" (an anchor the entry may use) and
// "after: 2"; the patched profile is read back by an independent YAML reader.
TEST(PatchMihomoYAML, TunnelListenersGoOtherListenersStay) {
  std::string many = "listeners: [";
  for (int i = 0; i < 5000; ++i) many += "{name: s, type: socks},";
  many += "{name: t, type: tunnel}]\n";
  struct Case {
    const char* name;
    std::string entry;
    std::vector<std::string> kept;  // the names of the listeners the core gets
  };
  const Case cases[] = {
      {"block sequence",
       "listeners:\n  - name: s\n    type: socks\n    port: 7891\n  - name: t\n    type: tunnel\n"
       "    port: 2222\n    network: [tcp]\n    target: 192.168.1.10:22\n  - name: m\n    type: mixed\n    port: "
       "7892\n",
       {"s", "m"}},
      {"flow sequence",
       "listeners: [{name: t, type: tunnel, port: 2222, target: 192.168.1.10:22}, {name: h, type: http, "
       "port: 8080}]\n",
       {"h"}},
      {"quoted key and value",
       "\"listeners\":\n- {name: t, \"type\": 'tunnel', port: 2222, target: 10.0.0.1:22}\n"
       "- {name: s, type: socks, port: 1}\n",
       {"s"}},
      {"explicit key", "? listeners\n:\n  - name: t\n    type: tunnel\n    target: 10.0.0.1:22\n", {}},
      {"type in capitals",
       "listeners:\n- {name: t, type: TUNNEL, target: 10.0.0.1:22}\n- {name: s, type: socks}\n",
       {"s"}},
      {"type hidden in base64", "listeners:\n- {name: t, type: !!binary dHVubmVs, target: 10.0.0.1:22}\n", {}},
      {"type from a merge key", "listeners:\n- <<: *fwd\n  name: t\n- {name: s, type: socks}\n", {"s"}},
      {"listener as an alias", "listeners:\n- *fwd\n- {name: s, type: socks}\n", {"s"}},
      {"type as an alias", "listeners:\n- {name: t, type: *kind}\n- {name: s, type: socks}\n", {"s"}},
      {"all of them an alias", "listeners: *all\n", {}},
      {"more than the patch reads one by one", many, {}},
      {"proxy ports only", "listeners:\n  # the LAN's proxy\n  - name: s\n    type: socks\n    port: 7891\n", {"s"}},
  };
  kvtest::TempDir dir;
  std::vector<std::string> files;
  std::vector<std::string> outputs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string profile =
        "fwd: &fwd {name: f, type: tunnel, port: 2223, target: 192.168.1.1:80}\n"
        "kinds: [&kind tunnel]\nall: &all [{name: a, type: tunnel, target: 10.0.0.1:22}]\n" +
        cases[i].entry + "after: 2\n";
    outputs.push_back(patched(profile));
    // Nothing else of the profile changes.
    EXPECT_NE(outputs.back().find("\nfwd: &fwd {name: f"), std::string::npos);
    EXPECT_TRUE(outputs.back().ends_with("\nafter: 2\n")) << outputs.back();
    files.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(files.back(), outputs.back());
  }
  // A profile without a tunnel keeps its listeners byte for byte.
  EXPECT_NE(outputs.back().find(cases[std::size(cases) - 1].entry), std::string::npos) << outputs.back();
  // The one shape the emitter writes for a block sequence.
  EXPECT_NE(outputs[0].find("\nlisteners:\n- name: s\n  type: socks\n  port: 7891\n- name: m\n  type: mixed\n"
                            "  port: 7892\nafter: 2\n"),
            std::string::npos)
      << outputs[0];

  auto views = kvtest::coreView("mihomo", files);
  if (views.empty()) FAIL() << "python3-yaml is not installed: run scripts/install-deps.sh test";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(views[i].contains("parseError")) << views[i]["parseError"] << "\n" << outputs[i];
    const kv::Json& doc = views[i]["doc"];
    std::vector<std::string> names;
    if (doc.contains("listeners")) {
      for (const kv::Json& l : doc["listeners"]) {
        EXPECT_NE(l.value("type", ""), "tunnel") << l.dump();
        names.push_back(l.value("name", ""));
      }
    }
    EXPECT_EQ(names, cases[i].kept) << outputs[i];
    EXPECT_EQ(doc["after"], 2);
  }
}

// A profile the patch cannot take as the core would read it is refused:
// nothing half-patched is written.
TEST(PatchMihomoYAML, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string profile;
    std::string error;  // the start of the error text
  };
  const std::string deep = "a: " + std::string(200, '[') + std::string(200, ']') + "\n";
  const Case cases[] = {
      {"unclosed flow sequence", "proxies: [1, 2\nrules: []\n", "YAML не читается: строка 2, столбец "},
      {"no blank after the colon", "before: 1\nmode:rule\nafter: 2\n", "YAML не читается: строка "},
      {"tab as indentation", "dns:\n\tsecret: x\n", "YAML не читается: строка 2, столбец 1: "},
      {"control character", std::string("a: b\x01\n"), "YAML не читается: "},
      {"UTF-16",
       std::string("\xFF\xFE"
                   "a\0:\0 \0"
                   "b\0",
                   10),
       "YAML не читается: "},
      {"flow mapping as the root", "{secret: x, proxies: []}\n",
       "YAML: конфиг должен быть словарём ключей, начинающихся с первой колонки"},
      {"list as the root", "- a\n- b\n", "YAML: конфиг должен быть словарём"},
      {"text as the root", "just text\n", "YAML: конфиг должен быть словарём"},
      {"indented root", "  a: 1\n  b: 2\n", "YAML: конфиг должен быть словарём"},
      {"root on the document marker's line", "--- a: 1\n", "YAML: конфиг должен быть словарём"},
      {"alias of an anchor never defined", "a: *nowhere\n", "YAML: ссылка *nowhere на якорь, которого нет выше"},
      {"alias of an anchor in a dropped entry", "secret: &s abc\nproxies:\n  - *s\n",
       "конфиг без удалённых ключей не читается: YAML: ссылка *s на якорь, которого нет выше"},
      {"alias of an anchor in a dropped listener", "listeners:\n- &t {name: t, type: tunnel}\nlater: *t\n",
       "конфиг без удалённых ключей не читается: YAML: ссылка *t на якорь, которого нет выше"},
      {"nested deeper than 128 levels", deep, "YAML: вложенность глубже 128 уровней"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = kv::PatchMihomoYAML(c.profile, "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_TRUE(out.error().text.starts_with(c.error)) << out.error().text;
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
      {"quoted key", "'ipv6': false\n"},
      {"value on the line below", "ipv6:\n  false\n"},
      {"explicit key", "? ipv6\n: false\n"},
  };
  const std::string dns = "dns:\n  enable: true\n  ipv6: false\n  ipv6-timeout: 100\n";
  kvtest::TempDir dir;
  std::vector<std::string> args{"/usr/bin/node", std::string(KV_SOURCE_DIR) + "/tests/tools/check_mihomo.mjs"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto patched =
        kv::PatchMihomoYAML("before: 1\n" + cases[i].entry + dns, "127.0.0.1:9090", "s3cr3t", "smart", nullptr);
    ASSERT_TRUE(patched.has_value()) << patched.error().text;
    const std::string& out = *patched;
    EXPECT_EQ(out, join(kHeader + kTunBlock + std::vector<std::string>{"before: 1"}) + "\n" + dns);
    args.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(args.back(), out);
  }

  if (!kvtest::exists(args[0])) FAIL() << "node is not installed";
  if (!kvtest::exists(std::string(KV_SOURCE_DIR) + "/tests/tools/node_modules/yaml")) {
    FAIL() << "tests/tools/node_modules missing: run scripts/install-deps.sh test";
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
  std::string out = kv::PatchMihomoYAML("rules:\n  - MATCH,DIRECT\n", "c", "s", "smart", &extras).value();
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
  const std::string out = kv::PatchMihomoYAML(profile, "127.0.0.1:9090", "abc123", "global", &extras).value();

  size_t body = out.find("mixed-port: 7890");
  ASSERT_NE(body, std::string::npos);
  size_t proxies = profile.find("proxies:\n");
  size_t rules = profile.find("rules:\n");
  EXPECT_NE(out.find(profile.substr(proxies, rules - proxies + 7)), std::string::npos);

  std::string node = "/usr/bin/node";
  if (!kvtest::exists(node)) FAIL() << "node is not installed";
  if (!kvtest::exists(std::string(KV_SOURCE_DIR) + "/tests/tools/node_modules/yaml")) {
    FAIL() << "tests/tools/node_modules missing: run scripts/install-deps.sh test";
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
