// Rules, device policies and the LAN device list through the API.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;

const std::string kBadDomain = "некорректный домен: допустимы латинские буквы, цифры, точка, дефис и подчёркивание";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Activation pairs the agent with the provider's subscription and writes the profile to
// config.yaml; the checks below read that file straight from disk after each API call.
TEST(RulesAPI, ChangesAreSavedAndReachTheCoreProfile) {
  ProviderProcess provider;
  Agent a;
  ASSERT_EQ(a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router"})").status, 200);
  const std::string profilePath = a.dataDir + "/config.yaml";
  // Before any rule is added, the profile must not mention the domain, so the later finds prove
  // that the rule put it there.
  EXPECT_EQ(kvtest::readText(profilePath).find("example.com"), std::string::npos);

  // The domain is sent with blanks, a scheme, capitals and a path; the reply shows it stored as
  // plain example.com, so the API cleans up added domains before saving them.
  auto r = a.post("/api/rules", R"({"adblock":true,"add":{"domain":"  HTTPS://Example.COM/path ","action":"direct"}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"adblock":true,"ok":true,"rules":[{"domain":"example.com","action":"direct"}]})"
                    "\n");
  std::string profile = kvtest::readText(profilePath);
  EXPECT_NE(profile.find("DOMAIN-SUFFIX,example.com,DIRECT"), std::string::npos);
  EXPECT_NE(profile.find(",REJECT"), std::string::npos);
  // Two fetches of the subscription are expected: one for activation and one for the rule change,
  // so saving a rule fetches the subscription again to rebuild the profile.
  EXPECT_EQ(count(provider.requests(), "GET /s/demo/router"), 2u);

  // The body has no adblock key, so adblock keeps its true value here; only the next request turns
  // it off.
  a.post("/api/rules", R"({"add":{"domain":"b.org","action":"vpn"}})");
  // Adding a domain that is already listed replaces its action rather than adding a second entry,
  // as the two-entry reply shows.
  r = a.post("/api/rules", R"({"adblock":false,"add":{"domain":"example.com","action":"vpn"}})");
  EXPECT_EQ(r.body, R"({"adblock":false,"ok":true,"rules":[{"domain":"b.org","action":"vpn"},)"
                    R"({"domain":"example.com","action":"vpn"}]})"
                    "\n");
  profile = kvtest::readText(profilePath);
  // The vpn action sends the domain to the VPN group in the profile, and the old DIRECT line for
  // it is gone.
  EXPECT_NE(profile.find("DOMAIN-SUFFIX,example.com,🚀 KELVANOR VPN"), std::string::npos);
  EXPECT_EQ(profile.find("DOMAIN-SUFFIX,example.com,DIRECT"), std::string::npos);
  EXPECT_EQ(profile.find(",REJECT"), std::string::npos);

  // The IP is trimmed before it is stored, as the reply shows.
  auto p = a.post("/api/devices/policy", R"({"ip":" 192.168.1.50 ","policy":"global"})");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"ip":"192.168.1.50","ok":true,"policy":"global"})"
                    "\n");
  // A global device policy becomes a /32 source-IP rule to the VPN group.
  EXPECT_NE(kvtest::readText(profilePath).find("SRC-IP-CIDR,192.168.1.50/32,🚀 KELVANOR VPN"), std::string::npos);
  a.post("/api/devices/policy", R"({"ip":"192.168.1.50","policy":"auto"})");
  // Setting a device back to auto leaves no trace of its IP in the profile.
  EXPECT_EQ(kvtest::readText(profilePath).find("192.168.1.50"), std::string::npos);

  // Everything is on disk.
  auto saved = kv::LoadState(a.dataDir + "/state.json");
  ASSERT_TRUE(saved);
  kv::StateData s = (*saved)->Snapshot();
  EXPECT_FALSE(s.AdBlock);
  // Auto is not saved as a policy: the entry is deleted, so the map on disk is empty.
  EXPECT_TRUE(s.DevicePolicies.empty());
  EXPECT_EQ(s.CustomRules, (std::vector<kv::CustomRule>{{"b.org", "vpn"}, {"example.com", "vpn"}}));
}

TEST(RulesAPI, RequestCases) {
  // The agent starts with one saved rule and adblock off and is not paired, so these cases only
  // change state.
  Agent a(kvtest::withState(R"({"adblock":false,"custom_rules":[{"domain":"example.com","action":"vpn"}]})"));
  const std::string start = R"([{"domain":"example.com","action":"vpn"}])";
  // The cases run in order against the same agent, so a case that is accepted changes what every
  // later case sees in rules and adblock.
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string error;  // for failures
    std::string rules;  // the rule list afterwards
    bool adblock;
  } cases[] = {
      {"comma", "POST", R"({"adblock":true,"add":{"domain":"a,b.com","action":"vpn"}})", 400, kBadDomain, start, false},
      {"blank inside", "POST", R"({"adblock":true,"add":{"domain":"a b.com","action":"vpn"}})", 400, kBadDomain, start,
       false},
      {"line break", "POST", R"({"add":{"domain":"a\nb.com","action":"vpn"}})", 400, kBadDomain, start, false},
      {"colon", "POST", R"({"add":{"domain":"a.com:443","action":"vpn"}})", 400, kBadDomain, start, false},
      {"action in capitals ignored", "POST", R"({"add":{"domain":"x.com","action":"VPN"}})", 200, "", start, false},
      {"empty after clean-up ignored", "POST", R"({"add":{"domain":"https://","action":"vpn"}})", 200, "", start,
       false},
      {"remove is not cleaned", "POST", R"({"remove":"https://example.com"})", 200, "", start, false},
      {"nulls change nothing", "POST", R"({"adblock":null,"add":null,"remove":null})", 200, "", start, false},
      {"empty body", "POST", "", 400, "некорректный JSON", start, false},
      {"wrong type", "POST", R"({"adblock":"yes"})", 400, "некорректный JSON", start, false},
      {"add not an object", "POST", R"({"add":"x.com"})", 400, "некорректный JSON", start, false},
      {"PUT", "PUT", "{}", 405, "method not allowed", start, false},
      {"add, then remove the same", "POST",
       R"({"adblock":true,"add":{"domain":"new.com","action":"direct"},"remove":" NEW.com "})", 200, "", start, true},
      {"remove trims and lowers", "POST", R"({"Remove":" Example.COM "})", 200, "", "[]", true},
  };
  // Every request is followed by a read of /api/rules. A refused request leaves the list unchanged
  // even when its body also set adblock, as in the comma case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kvtest::http(a.port(), c.method, "/api/rules", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      // A refusal's body is a JSON object whose error key holds the message; the encoding is
      // compared byte for byte, newline included.
      EXPECT_EQ(r.body, kv::encodeJSON(kv::Json{{"error", c.error}}) + "\n");
    }
    // The capitalised action, the domain that is empty after clean-up and the remove with a scheme
    // each return 200 yet leave the list as it was.
    EXPECT_EQ(a.get("/api/rules").body,
              std::string("{\"adblock\":") + (c.adblock ? "true" : "false") + ",\"rules\":" + c.rules + "}\n");
  }
  // The last two cases leave adblock on and the list empty: the add cancelled by a remove of the
  // same domain after trimming and lowercasing, then a "Remove" key in capitals that still removed
  // example.com.
  EXPECT_EQ(a.get("/api/rules").body, R"({"adblock":true,"rules":[]})"
                                      "\n");
}

TEST(DevicesAPI, PolicyRequestCases) {
  Agent a;
  const std::string badIP = "укажите корректный IPv4 устройства";
  const std::string badPolicy = "policy должен быть auto, direct или global";
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string reply;
  } cases[] = {
      {"octet over 255", "POST", R"({"ip":"192.168.1.300","policy":"direct"})", 400, badIP},
      {"three parts", "POST", R"({"ip":"10.0.0","policy":"direct"})", 400, badIP},
      {"malformed body", "POST", "{", 400, badIP},
      {"ip of another type", "POST", R"({"ip":7,"policy":"direct"})", 400, badIP},
      {"policy in capitals", "POST", R"({"ip":"10.0.0.1","policy":"Direct"})", 400, badPolicy},
      {"GET", "GET", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kvtest::http(a.port(), c.method, "/api/devices/policy", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, kv::encodeJSON(kv::Json{{"error", c.reply}}) + "\n");
  }
  // No refused request left a policy behind.
  EXPECT_TRUE(a.state->Snapshot().DevicePolicies.empty());
  // An unpaired router saves the setting and re-applies nothing.
  EXPECT_EQ(a.post("/api/devices/policy", R"({"IP":"10.0.0.1","Policy":"direct"})").status, 200);
  EXPECT_EQ(a.state->Snapshot().DevicePolicies, (std::map<std::string, std::string>{{"10.0.0.1", "direct"}}));
  // Without pairing, no profile is written, even though the policy is saved.
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.yaml"));
}

// The lists a device can fill stop at their bounds: a request past one is
// refused whole with a reason and what to do, and state.json stays small
// however many such requests come.
TEST(RulesAPI, ListsStopAtTheirBounds) {
  const std::string label63(63, 'a');
  // Three labels of 63 and one of 61 joined by three dots give 253 characters, the longest
  // accepted domain with every label at or below its bound.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string tooManyRules = "слишком много правил: не больше 1000";
  const std::string tooLong = "слишком длинный домен: не больше 253 символов, и не больше 63 между точками";
  const std::string tooManyDevices = "слишком много устройств с особой политикой: не больше 512";
  // n rules of domains near the longest, the first "r0...".
  auto rules = [&](size_t n) {
    std::vector<kv::CustomRule> out;
    // Dropping the first 8 characters and prefixing "r" plus the index keeps each domain distinct
    // and under 253 characters, for example 247 characters for i = 0 and 249 for i = 999.
    for (size_t i = 0; i < n; ++i) out.push_back({"r" + std::to_string(i) + longest.substr(8), "vpn"});
    return out;
  };
  auto policies = [](size_t n) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < n; ++i) out["10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)] = "direct";
    return out;
  };
  struct Case {
    const char* name;
    size_t rulesBefore, policiesBefore;
    std::string path, body;
    std::string error;  // "" for a change that is made
    size_t rulesAfter, policiesAfter;
  };
  // r0 is the domain of the first seeded rule, so the cases that remove or replace it target an
  // existing entry.
  const std::string r0 = rules(1)[0].Domain;
  // A domain of 254 characters and a label of 64 (label63 plus "a") are both refused with the
  // length message. At 1000 rules a replacement, or an add paired with a remove, keeps the count
  // at the bound and is accepted.
  const Case cases[] = {
      {"the longest domain", 0, 0, "/api/rules", R"({"add":{"domain":")" + longest + R"(","action":"vpn"}})", "", 1, 0},
      {"a domain one longer", 0, 0, "/api/rules", R"({"add":{"domain":")" + longest + R"(c","action":"vpn"}})", tooLong,
       0, 0},
      {"a label of 64", 0, 0, "/api/rules", R"({"add":{"domain":")" + label63 + R"(a.com","action":"vpn"}})", tooLong,
       0, 0},
      {"the thousandth rule", 999, 0, "/api/rules", R"({"add":{"domain":"new.example","action":"vpn"}})", "", 1000, 0},
      {"one rule past the bound", 1000, 0, "/api/rules",
       R"({"adblock":true,"add":{"domain":"new.example","action":"vpn"}})", tooManyRules, 1000, 0},
      {"a rule replaced at the bound", 1000, 0, "/api/rules", R"({"add":{"domain":")" + r0 + R"(","action":"direct"}})",
       "", 1000, 0},
      {"one added and one removed at the bound", 1000, 0, "/api/rules",
       R"({"add":{"domain":"new.example","action":"vpn"},"remove":")" + r0 + R"("})", "", 1000, 0},
      {"a rule removed at the bound", 1000, 0, "/api/rules", R"({"remove":")" + r0 + R"("})", "", 999, 0},
      {"the 512th device", 0, 511, "/api/devices/policy", R"({"ip":"192.168.1.9","policy":"global"})", "", 0, 512},
      {"one device past the bound", 0, 512, "/api/devices/policy", R"({"ip":"192.168.1.9","policy":"global"})",
       tooManyDevices, 0, 512},
      {"a device changed at the bound", 0, 512, "/api/devices/policy", R"({"ip":"10.0.0.1","policy":"global"})", "", 0,
       512},
      {"a device back to auto at the bound", 0, 512, "/api/devices/policy", R"({"ip":"10.0.0.1","policy":"auto"})", "",
       0, 511},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh agent whose lists are seeded directly in state, so no case depends on
    // another.
    Agent a;
    a.state->update([&](kv::StateData& s) {
      s.CustomRules = rules(c.rulesBefore);
      s.DevicePolicies = policies(c.policiesBefore);
    });
    auto r = a.post(c.path, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      auto reply = kv::parseJSON(r.body);
      ASSERT_TRUE(reply) << r.body;
      EXPECT_EQ((*reply)["error"], c.error);
      // Each refusal also carries a hint that is not empty, besides the error.
      EXPECT_FALSE((*reply)["hint"].get<std::string>().empty()) << r.body;
    }
    const kv::StateData after = a.state->Snapshot();
    EXPECT_EQ(after.CustomRules.size(), c.rulesAfter);
    EXPECT_EQ(after.DevicePolicies.size(), c.policiesAfter);
    // The past-the-bound rule request also asked for adblock on, so adblock still off shows that
    // the refusal was whole.
    EXPECT_FALSE(after.AdBlock) << "a refused change is not made in part";
  }

  // A device that keeps adding new domains of the longest kind and new
  // device policies: the lists stop, and so does state.json.
  Agent a;
  a.state->update([&](kv::StateData& s) {
    s.CustomRules = rules(995);
    s.DevicePolicies = policies(508);
  });
  for (int i = 0; i < 10; ++i) {
    const std::string domain = "n" + std::to_string(i) + longest.substr(8);
    a.post("/api/rules", R"({"add":{"domain":")" + domain + R"(","action":"vpn"}})");
    a.post("/api/devices/policy", R"({"ip":"192.168.7.)" + std::to_string(i) + R"(","policy":"global"})");
  }
  EXPECT_EQ(a.state->Snapshot().CustomRules.size(), 1000u);
  EXPECT_EQ(a.state->Snapshot().DevicePolicies.size(), 512u);
  const std::string saved = kvtest::readText(a.dataDir + "/state.json");
  // Even at both bounds with domains near the longest, state.json stays under 400 KiB.
  EXPECT_LT(saved.size(), 400u * 1024);
  EXPECT_NE(saved.find("\"n4" + longest.substr(8)), std::string::npos);
  EXPECT_EQ(saved.find("\"n5" + longest.substr(8)), std::string::npos);
}

TEST(DevicesAPI, ListFromRouterFilesWithPolicies) {
  kvtest::TempDir root;
  // The lease file gives the MAC in capitals for .10, and for .11 a name with two bytes that are
  // not valid UTF-8 plus an HTML tag.
  kvtest::writeText(root.file("tmp/dhcp.leases"),
                    "1 AA:01 192.168.1.10 phone *\n"
                    "2 aa:02 192.168.1.11 bad\xff\xfe<b> *\n");
  // The ARP table lists .10 and .12; .11 appears only in the leases and .12 only in ARP.
  kvtest::writeText(root.file("proc/net/arp"),
                    "IP address HW type Flags HW address Mask Device\n"
                    "192.168.1.10 0x1 0x2 aa:01 * br-lan\n"
                    "192.168.1.12 0x1 0x2 aa:03 * br-lan\n");
  // The guard is made before the Agent and lasts to the end of the test, so the agent's lookups
  // run while the temporary root is in place.
  kvtest::FsRootGuard guard(root.path());
  Agent a;
  ASSERT_EQ(a.post("/api/devices/policy", R"({"ip":"192.168.1.12","policy":"direct"})").status, 200);
  auto r = a.get("/api/devices");
  ASSERT_EQ(r.status, 200);
  auto doc = kv::parseJSON(r.body);  // valid JSON despite the bytes of the host name
  ASSERT_TRUE(doc) << r.body;
  std::map<std::string, std::string> seen;
  // Records are keyed by IP and encoded again one by one, so the checks do not depend on the
  // list's order.
  for (const auto& d : (*doc)["devices"]) seen[d["ip"]] = kv::encodeJSON(d);
  // The list is the union of both sources: three devices.
  EXPECT_EQ(seen.size(), 3u);
  // A device in both sources is online, takes its name from the lease, and its MAC is lowercased.
  EXPECT_EQ(seen["192.168.1.10"],
            R"({"ip":"192.168.1.10","mac":"aa:01","name":"phone","online":true,"policy":"auto"})");
  EXPECT_EQ(seen["192.168.1.11"],
            "{\"ip\":\"192.168.1.11\",\"mac\":\"aa:02\",\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\\u003cb\\u003e\","
            "\"online\":false,\"policy\":\"auto\"}");
  EXPECT_EQ(seen["192.168.1.12"],
            R"({"ip":"192.168.1.12","mac":"aa:03","name":"Устройство 192.168.1.12","online":true,"policy":"direct"})");
  // Record fields keep their order on the wire.
  EXPECT_NE(r.body.find(R"({"ip":"192.168.1.10","mac":"aa:01","name":"phone","online":true,"policy":"auto"})"),
            std::string::npos);
  EXPECT_EQ(kvtest::http(a.port(), "POST", "/api/devices", "").status, 405);
}

TEST(DevicesAPI, NoSourcesGiveAnEmptyList) {
  kvtest::TempDir root;
  kvtest::FsRootGuard guard(root.path());
  Agent a;
  // With neither file present, the reply is an empty list rather than an error.
  EXPECT_EQ(a.get("/api/devices").body, "{\"devices\":[]}\n");
}

}  // namespace
