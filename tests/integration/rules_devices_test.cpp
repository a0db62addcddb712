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

TEST(RulesAPI, ChangesAreSavedAndReachTheCoreProfile) {
  ProviderProcess provider;
  Agent a;
  ASSERT_EQ(a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router"})").status, 200);
  const std::string profilePath = a.dataDir + "/config.yaml";
  EXPECT_EQ(kvtest::readText(profilePath).find("example.com"), std::string::npos);

  auto r = a.post("/api/rules", R"({"adblock":true,"add":{"domain":"  HTTPS://Example.COM/path ","action":"direct"}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"adblock":true,"ok":true,"rules":[{"domain":"example.com","action":"direct"}]})"
                    "\n");
  std::string profile = kvtest::readText(profilePath);
  EXPECT_NE(profile.find("DOMAIN-SUFFIX,example.com,DIRECT"), std::string::npos);
  EXPECT_NE(profile.find(",REJECT"), std::string::npos);
  EXPECT_EQ(count(provider.requests(), "GET /s/demo/router"), 2u);

  a.post("/api/rules", R"({"add":{"domain":"b.org","action":"vpn"}})");
  r = a.post("/api/rules", R"({"adblock":false,"add":{"domain":"example.com","action":"vpn"}})");
  EXPECT_EQ(r.body, R"({"adblock":false,"ok":true,"rules":[{"domain":"b.org","action":"vpn"},)"
                    R"({"domain":"example.com","action":"vpn"}]})"
                    "\n");
  profile = kvtest::readText(profilePath);
  EXPECT_NE(profile.find("DOMAIN-SUFFIX,example.com,🚀 KELVANOR VPN"), std::string::npos);
  EXPECT_EQ(profile.find("DOMAIN-SUFFIX,example.com,DIRECT"), std::string::npos);
  EXPECT_EQ(profile.find(",REJECT"), std::string::npos);

  auto p = a.post("/api/devices/policy", R"({"ip":" 192.168.1.50 ","policy":"global"})");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, R"({"ip":"192.168.1.50","ok":true,"policy":"global"})"
                    "\n");
  EXPECT_NE(kvtest::readText(profilePath).find("SRC-IP-CIDR,192.168.1.50/32,🚀 KELVANOR VPN"), std::string::npos);
  a.post("/api/devices/policy", R"({"ip":"192.168.1.50","policy":"auto"})");
  EXPECT_EQ(kvtest::readText(profilePath).find("192.168.1.50"), std::string::npos);

  // Everything is on disk.
  auto saved = kv::LoadState(a.dataDir + "/state.json");
  ASSERT_TRUE(saved);
  kv::StateData s = (*saved)->Snapshot();
  EXPECT_FALSE(s.AdBlock);
  EXPECT_TRUE(s.DevicePolicies.empty());
  EXPECT_EQ(s.CustomRules, (std::vector<kv::CustomRule>{{"b.org", "vpn"}, {"example.com", "vpn"}}));
}

TEST(RulesAPI, RequestCases) {
  Agent a(kvtest::withState(R"({"adblock":false,"custom_rules":[{"domain":"example.com","action":"vpn"}]})"));
  const std::string start = R"([{"domain":"example.com","action":"vpn"}])";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kvtest::http(a.port(), c.method, "/api/rules", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, kv::encodeJSON(kv::Json{{"error", c.error}}) + "\n");
    }
    EXPECT_EQ(a.get("/api/rules").body,
              std::string("{\"adblock\":") + (c.adblock ? "true" : "false") + ",\"rules\":" + c.rules + "}\n");
  }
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
  EXPECT_TRUE(a.state->Snapshot().DevicePolicies.empty());
  // An unpaired router saves the setting and re-applies nothing.
  EXPECT_EQ(a.post("/api/devices/policy", R"({"IP":"10.0.0.1","Policy":"direct"})").status, 200);
  EXPECT_EQ(a.state->Snapshot().DevicePolicies, (std::map<std::string, std::string>{{"10.0.0.1", "direct"}}));
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.yaml"));
}

TEST(DevicesAPI, ListFromRouterFilesWithPolicies) {
  kvtest::TempDir root;
  kvtest::writeText(root.file("tmp/dhcp.leases"),
                    "1 AA:01 192.168.1.10 phone *\n"
                    "2 aa:02 192.168.1.11 bad\xff\xfe<b> *\n");
  kvtest::writeText(root.file("proc/net/arp"),
                    "IP address HW type Flags HW address Mask Device\n"
                    "192.168.1.10 0x1 0x2 aa:01 * br-lan\n"
                    "192.168.1.12 0x1 0x2 aa:03 * br-lan\n");
  kvtest::FsRootGuard guard(root.path());
  Agent a;
  ASSERT_EQ(a.post("/api/devices/policy", R"({"ip":"192.168.1.12","policy":"direct"})").status, 200);
  auto r = a.get("/api/devices");
  ASSERT_EQ(r.status, 200);
  auto doc = kv::parseJSON(r.body);  // valid JSON despite the bytes of the host name
  ASSERT_TRUE(doc) << r.body;
  std::map<std::string, std::string> seen;
  for (const auto& d : (*doc)["devices"]) seen[d["ip"]] = kv::encodeJSON(d);
  EXPECT_EQ(seen.size(), 3u);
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
  EXPECT_EQ(a.get("/api/devices").body, "{\"devices\":[]}\n");
}

}  // namespace
