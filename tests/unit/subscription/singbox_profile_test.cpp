#include "subscription/singbox_profile.h"

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

using kv::Json;

// Replaces the resolver for one test and restores the system one after.
class FakeResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {
    kv::setHostResolver([this](const std::string& host) -> kv::Result<std::vector<std::string>> {
      asked_.push_back(host);
      auto it = table_.find(host);
      if (it == table_.end()) return kv::fail("lookup " + host + ": no such host");
      return it->second;
    });
  }
  ~FakeResolver() { kv::setHostResolver({}); }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> asked_;
};

const Json kFixed = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "77.88.8.8/32", "77.88.8.1/32"};

Json fixedPlus(std::initializer_list<const char*> more) {
  Json j = kFixed;
  for (const char* m : more) j.push_back(m);
  return j;
}

Json patch(const std::string& profile, const std::string& mode = "smart") {
  auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "s3cr3t", mode);
  EXPECT_TRUE(out) << out.error().text;
  if (!out) return Json();
  auto doc = kv::parseJSON(*out);
  EXPECT_TRUE(doc) << *out;
  return doc ? *doc : Json();
}

TEST(ValidateSingboxJSON, Table) {
  const std::string pad = R"(, "log": {"level": "info", "timestamp": true, "output": "box.log"}, "x": "........"})";
  struct Case {
    const char* name;
    std::string profile;
    std::string errorPrefix;  // "" = usable
  };
  std::string deep = R"({"outbounds": [], "x": )" + std::string(300, '[') + std::string(300, ']') + "}";
  const Case cases[] = {
      {"60 bytes", std::string(60, ' '), "JSON-конфиг sing-box пустой"},
      {"79 bytes", "{\"outbounds\": []" + std::string(62, ' ') + "}", "JSON-конфиг sing-box пустой"},
      {"JSON list", "[" + std::string(100, ' ') + "]", "некорректный JSON sing-box: "},
      {"not JSON", "outbounds: " + std::string(100, 'x'), "некорректный JSON sing-box: "},
      {"trailing garbage", R"({"outbounds": []})" + pad + "}", "некорректный JSON sing-box: "},
      {"no outbounds", R"({"inbounds": [])" + pad, "в конфиге sing-box отсутствует секция outbounds"},
      {"outbounds of any value", R"({"outbounds": null)" + pad, ""},
      {"nested too deep", deep, "некорректный JSON sing-box: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = kv::errString(kv::ValidateSingboxJSON(c.profile));
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.errorPrefix)) << err;
      if (c.errorPrefix.ends_with(": ")) {
        EXPECT_GT(err.size(), c.errorPrefix.size());
      }
    }
  }
}

TEST(PatchSingboxJSON, HostileNestingRefusedWithoutCrash) {
  std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  auto out = kv::PatchSingboxJSON(deep, "c", "s", "smart");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text.find("200"), std::string::npos) << out.error().text;
  // 200 levels still pass.
  std::string ok = "{\"a\":" + std::string(199, '[') + std::string(199, ']') + "}";
  EXPECT_TRUE(kv::PatchSingboxJSON(ok, "c", "s", "smart"));
}

TEST(PatchSingboxJSON, NotAnObjectIsTheDecodersError) {
  for (const char* bad : {"[1,2]", "{\"a\":", "\"text\""}) {
    SCOPED_TRACE(bad);
    auto out = kv::PatchSingboxJSON(bad, "c", "s", "smart");
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().text.empty());
  }
}

TEST(PatchSingboxJSON, ControllerAndMode) {
  struct Case {
    const char* mode;
    const char* want;
  };
  for (const Case& c : {Case{"smart", "rule"}, Case{"global", "global"}, Case{"Global", "rule"}, Case{"game", "rule"}}) {
    SCOPED_TRACE(c.mode);
    Json doc = patch(R"({"outbounds":[],"experimental":{"cache_file":{"enabled":true},
                         "clash_api":{"external_ui":"ui","secret":"old"}}})",
                     c.mode);
    EXPECT_EQ(doc["experimental"]["cache_file"], Json({{"enabled", true}}));
    EXPECT_EQ(doc["experimental"]["clash_api"],
              Json({{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cr3t"}, {"default_mode", c.want}}));
  }
  Json fresh = patch(R"({"outbounds":[],"experimental":"junk"})");
  EXPECT_EQ(fresh["experimental"].size(), 1u);
}

TEST(PatchSingboxJSON, ExclusionListFromOutboundServers) {
  FakeResolver dns({{"two.example", {"198.51.100.7", "2001:db8::1", "198.51.100.8"}},
                    {"mapped.example", {"::ffff:203.0.113.9", "::ffff:198.51.100.7"}},
                    {"v6.example", {"2001:db8::2"}}});
  Json doc = patch(R"({"inbounds":[{"type":"tun","tag":"tun-in","inet4_address":"172.19.0.1/30","sniff":true}],
    "outbounds":[
      {"type":"vless","server":"203.0.113.1"},
      {"type":"trojan","server":" 203.0.113.1 "},
      {"type":"vless","server":"two.example"},
      {"type":"vless","server":"2001:db8::5"},
      {"type":"vless","server":"missing.example"},
      {"type":"vless","server":"mapped.example"},
      {"type":"vless","server":"v6.example"},
      {"type":"vless","server":5},
      {"type":"direct","tag":"direct"},
      "not an object",
      {"type":"vless","server":"10.1.2.3"}]})");
  EXPECT_EQ(doc["inbounds"].size(), 1u);
  const Json& tun = doc["inbounds"][0];
  EXPECT_EQ(tun["route_exclude_address"],
            fixedPlus({"203.0.113.1/32", "198.51.100.7/32", "198.51.100.8/32", "203.0.113.9/32", "10.1.2.3/32"}));
  EXPECT_FALSE(tun.contains("inet4_address"));
  EXPECT_EQ(tun["tag"], "tun-in");
  EXPECT_EQ(tun["sniff"], true);
  EXPECT_EQ(tun["address"], Json({"172.19.0.1/30"}));
  EXPECT_EQ(tun["interface_name"], "kv-tun");
  EXPECT_EQ(tun["stack"], "system");
  EXPECT_EQ(tun["auto_route"], true);
  EXPECT_EQ(tun["strict_route"], false);
  // IPv4 literals and blanks never reach the resolver; an IPv6 literal does.
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"two.example", "2001:db8::5", "missing.example", "mapped.example",
                                                   "v6.example"}));
}

TEST(PatchSingboxJSON, InboundsTable) {
  FakeResolver dns({});
  const Json newTun = {{"type", "tun"},
                       {"tag", "tun-in"},
                       {"interface_name", "kv-tun"},
                       {"address", {"172.19.0.1/30"}},
                       {"auto_route", true},
                       {"strict_route", false},
                       {"route_exclude_address", kFixed},
                       {"stack", "system"},
                       {"sniff", true}};
  struct Case {
    const char* name;
    std::string inbounds;  // the member's JSON text, "" for none
    Json want;
  };
  const Case cases[] = {
      {"none", "", Json::array({newTun})},
      {"not a list", R"("inbounds":{"type":"tun"},)", Json::array({newTun})},
      {"mixed inbound stays, tun follows", R"("inbounds":[{"type":"mixed","listen_port":2080}],)",
       Json::array({{{"type", "mixed"}, {"listen_port", 2080}}, newTun})},
      {"two tun inbounds both patched", R"("inbounds":[{"type":"tun","tag":"a"},{"type":"tun"},7],)",
       Json::array({{{"type", "tun"}, {"tag", "a"}, {"interface_name", "kv-tun"}, {"address", {"172.19.0.1/30"}},
                     {"stack", "system"}, {"auto_route", true}, {"strict_route", false},
                     {"route_exclude_address", kFixed}},
                    {{"type", "tun"}, {"interface_name", "kv-tun"}, {"address", {"172.19.0.1/30"}},
                     {"stack", "system"}, {"auto_route", true}, {"strict_route", false},
                     {"route_exclude_address", kFixed}},
                    7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = patch("{" + c.inbounds + R"("outbounds":[]})");
    EXPECT_EQ(doc["inbounds"], c.want) << doc["inbounds"].dump();
  }
}

TEST(PatchSingboxJSON, RouteAndDNS) {
  FakeResolver dns({});
  Json doc = patch(R"({"outbounds":[],
    "route":{"rules":[{"geoip":"ru","outbound":"direct"}],"rule_set":[{"tag":"x"}],"final":"proxy","default_mark":1},
    "dns":{"servers":[{"address":"https://8.8.8.8/dns-query"},{"address":"tls://1.1.1.1"},
                      {"address":"https://77.88.8.8:443/dns-query"},{"address":"https://dns.example/q"},
                      {"address":7},"x"],"final":"dns-remote"}})");
  const Json& route = doc["route"];
  EXPECT_FALSE(route.contains("rule_set"));
  EXPECT_EQ(route["final"], "proxy");
  EXPECT_EQ(route["auto_detect_interface"], true);
  EXPECT_EQ(route["default_mark"], 255);
  Json suffixes = Json::array();
  for (std::string_view s : kv::kDirectSuffixes) suffixes.push_back(std::string(s));
  EXPECT_EQ(route["rules"], Json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}},
                                         {{"ip_is_private", true}, {"outbound", "direct"}},
                                         {{"domain_suffix", suffixes}, {"outbound", "direct"}}}));
  EXPECT_EQ(suffixes[0], ".ru");
  EXPECT_EQ(suffixes[2], ".xn--p1ai");

  const Json& servers = doc["dns"]["servers"];
  EXPECT_EQ(servers[0]["address"], "8.8.8.8");
  EXPECT_EQ(servers[1]["address"], "1.1.1.1");
  EXPECT_EQ(servers[2]["address"], "77.88.8.8");
  EXPECT_EQ(servers[3]["address"], "https://dns.example/q");
  EXPECT_EQ(servers[4]["address"], 7);
  EXPECT_EQ(servers[5], "x");
  EXPECT_EQ(doc["dns"]["final"], "dns-remote");

  Json noRoute = patch(R"({"outbounds":[],"route":[1]})");
  EXPECT_EQ(noRoute["route"].size(), 3u);  // auto_detect_interface, default_mark, rules
}

TEST(PatchSingboxJSON, EncodingSortedIndentedNumbersShortest) {
  FakeResolver dns({});
  auto out = kv::PatchSingboxJSON(
      R"({"outbounds":[],"zeta":{"b":1,"a":[]},"nums":[1.0,2.5,-3.0,1e3,9007199254740993,1e300,0.1,-0.0,18446744073709551615],"html":"<&>"})",
      "127.0.0.1:9090", "s", "smart");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_NE(out->back(), '\n');
  EXPECT_TRUE(out->starts_with("{\n  \"experimental\": {\n    \"clash_api\": {\n      \"default_mode\": \"rule\","))
      << *out;
  EXPECT_NE(out->find("\"zeta\": {\n    \"a\": [],\n    \"b\": 1\n  }"), std::string::npos) << *out;
  // Integral doubles print as integers; integers travel as doubles (2^53 + 1
  // rounds to 2^53); large magnitudes stay in exponent form.
  EXPECT_NE(out->find("\"nums\": [\n    1,\n    2.5,\n    -3,\n    1000,\n    9007199254740992,\n    1e+300,\n"
                      "    0.1,\n    0,\n    1.8446744073709552e+19\n  ]"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("\"html\": \"\\u003c\\u0026\\u003e\""), std::string::npos) << *out;
  EXPECT_LT(out->find("\"html\""), out->find("\"inbounds\""));
}

TEST(PatchSingboxJSON, RealProfile) {
  FakeResolver dns({});
  Json before = *kv::parseJSON(kvtest::fixture("subscription/sing-box_profile.json"));
  ASSERT_TRUE(kv::ValidateSingboxJSON(kvtest::fixture("subscription/sing-box_profile.json")));
  Json doc = patch(kvtest::fixture("subscription/sing-box_profile.json"));
  EXPECT_EQ(doc["outbounds"], before["outbounds"]);
  EXPECT_EQ(doc["log"], before["log"]);
  EXPECT_EQ(doc["inbounds"].size(), 1u);
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"],
            fixedPlus({"203.0.113.10/32", "203.0.113.20/32", "198.51.100.30/32"}));
  EXPECT_EQ(doc["dns"]["servers"][0]["address"], "1.1.1.1");
  EXPECT_EQ(doc["dns"]["servers"][1]["address"], "8.8.8.8");
  EXPECT_EQ(doc["dns"]["servers"][2]["address"], "local");
  EXPECT_EQ(doc["route"]["final"], "🚀 KELVANOR VPN");
  EXPECT_TRUE(dns.asked().empty());
}

}  // namespace
