/*
 * Exercises kv::ValidateSingboxJSON and kv::PatchSingboxJSON, which takes a provider's sing-box
 * profile text, a controller address, a secret, a mode and a data directory, and returns patched
 * JSON text. Most tests parse that output and compare single sections against the profile they fed
 * in. FakeResolver swaps in an answer table through kv::setHostResolver, so that server names
 * resolve without a network and the names asked for can be checked. RouterIPv6 writes the router's
 * IPv6 flag under a temporary root, and patch() wraps each call in a router without IPv6. The last
 * tests hand input and output to coreView and check the doors that the core's decoder would open.
 */
#include "subscription/singbox_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/json_util.h"
#include "core_view.h"
#include "support/test_support.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kv::Json;

// Replaces the resolver for one test and restores the system one after.
// Lookups run on several threads at once, so what was asked is kept in
// the order the lookups happened to start; asked() gives it sorted.
class FakeResolver {
 public:
  // The installed lambda captures this, so lookups read this object's table and list. That is why
  // the class cannot be copied: a copy would leave the resolver pointing at the original object.
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {
    kv::setHostResolver([this](const std::string& host) -> kv::Result<std::vector<std::string>> {
      {
        // Only the list append is locked. table_ is read without the lock because nothing changes
        // it after construction.
        std::lock_guard lock(mu_);
        asked_.push_back(host);
      }
      auto it = table_.find(host);
      // A name missing from the table fails the same way an unknown host would, and the patch has
      // to skip it.
      if (it == table_.end()) return kv::fail("lookup " + host + ": no such host");
      return it->second;
    });
  }
  // An empty function clears the replacement when the test's resolver goes out of scope.
  ~FakeResolver() { kv::setHostResolver({}); }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;
  // The sort makes the comparison independent of the order in which concurrent lookups started.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> sorted = asked_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  // mutable lets the const asked() take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// Every patch passes this as the data directory, except in the files-folder test, which passes its
// own temporary home.
const std::string kDataDir = "/etc/kelvanor";

// Every patched tun inbound starts its route_exclude_address with these six entries. The addresses
// of the outbound servers follow them.
const Json kFixed = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "77.88.8.8/32", "77.88.8.1/32"};

// Appends the expected server exclusions after kFixed, keeping their order.
Json fixedPlus(std::initializer_list<const char*> more) {
  Json j = kFixed;
  for (const char* m : more) j.push_back(m);
  return j;
}

// A router's system files as the patch reads them: with IPv6 on ("0"), off
// ("1"), or a kernel without IPv6 (no file).
class RouterIPv6 {
 public:
  // A null flag writes no file, which is how a kernel without IPv6 is modelled. Otherwise the text
  // is written as the default disable_ipv6 value.
  explicit RouterIPv6(const char* disableIPv6) {
    if (disableIPv6 != nullptr) {
      kvtest::writeText(root_.file("proc/sys/net/ipv6/conf/default/disable_ipv6"), disableIPv6);
    }
  }

 private:
  // root_ is declared before guard_, so it exists when guard_ is given its path, and it is
  // destroyed only after guard_.
  kvtest::TempDir root_;
  kvtest::FsRootGuard guard_{root_.path()};
};

// Patches on a router without IPv6, whatever this machine has.
Json patch(const std::string& profile, const std::string& mode = "smart") {
  // The router object lives only for this call, so the patch sees no IPv6 whatever the test
  // machine has.
  RouterIPv6 noIPv6(nullptr);
  // Later tests expect this controller address and this secret in the patched clash_api.
  auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "s3cr3t", mode, kDataDir);
  EXPECT_TRUE(out) << out.error().text;
  // On failure an empty Json is returned so the calling test keeps going and fails on its own
  // comparisons.
  if (!out) return Json();
  auto doc = kv::parseJSON(*out);
  EXPECT_TRUE(doc) << *out;
  return doc ? *doc : Json();
}

TEST(ValidateSingboxJSON, Table) {
  // pad adds a log object and filler so that the profiles clear the size minimum. It supplies the
  // closing brace, so every text it follows must leave the object open.
  const std::string pad = R"(, "log": {"level": "info", "timestamp": true, "output": "box.log"}, "x": "........"})";
  struct Case {
    const char* name;
    std::string profile;
    std::string errorPrefix;  // "" = usable
  };
  // Three hundred nested arrays inside one object; this is expected to be refused as too deep.
  std::string deep = R"({"outbounds": [], "x": )" + std::string(300, '[') + std::string(300, ']') + "}";
  // The 79-byte case is well-formed and has outbounds, yet it still counts as empty: 16 bytes of
  // opening, 62 spaces and a brace. Outbounds are only required to be present, so null passes. The
  // trailing-garbage case puts an extra brace after a complete object.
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
    // errString turns the result into text; a success gives the empty string, as the usable case
    // expects.
    std::string err = kv::errString(kv::ValidateSingboxJSON(c.profile));
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.errorPrefix)) << err;
      // A prefix ending in ": " must be followed by the decoder's own message, so the error has to
      // be longer than the prefix.
      if (c.errorPrefix.ends_with(": ")) {
        EXPECT_GT(err.size(), c.errorPrefix.size());
      }
    }
  }
}

TEST(PatchSingboxJSON, HostileNestingRefusedWithoutCrash) {
  // A million nested arrays must come back as an error that names the limit, without the process
  // crashing.
  const int max = kv::kMaxJSONDepth;
  std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  auto out = kv::PatchSingboxJSON(deep, "c", "s", "smart", kDataDir);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text.find("nested deeper than " + std::to_string(max)), std::string::npos) << out.error().text;
  // The whole limit is usable: the object and max - 1 arrays.
  std::string ok = "{\"a\":" + std::string(max - 1, '[') + std::string(max - 1, ']') + "}";
  EXPECT_TRUE(kv::PatchSingboxJSON(ok, "c", "s", "smart", kDataDir));
  // The object plus max arrays gives max + 1 levels, one more than is allowed, so this is refused.
  EXPECT_FALSE(kv::PatchSingboxJSON("{\"a\":" + std::string(max, '[') + std::string(max, ']') + "}", "c", "s", "smart",
                                    kDataDir));
}

// Pretty-printing multiplies a deeply nested list by its indentation: some
// 140 KB of input would come out as 17 MB. The output has a cap instead.
TEST(PatchSingboxJSON, IndentationBlowUpIsCapped) {
  // The resolver has no names in it, and outbounds is empty, so the patch never makes a lookup.
  FakeResolver dns({});
  // levels arrays inside the object gives exactly kMaxJSONDepth levels, so the depth check passes
  // and only the size cap can refuse the text.
  const int levels = kv::kMaxJSONDepth - 1;
  // 17 MiB divided by the bytes each element takes on output, namely its indentation of 2 *
  // (levels + 1) spaces plus about 2 more. That many elements print to about 17 MiB.
  const int elements = (17 << 20) / (2 * (levels + 1) + 2);  // each on a line of its own, indented
  std::string list;
  // The list is "0,0,...,0": two input bytes per element, one less for the first.
  for (int i = 0; i < elements; ++i) list += i ? ",0" : "0";
  const std::string profile =
      R"({"outbounds":[],"x":)" + std::string(levels, '[') + list + std::string(levels, ']') + "}";
  // The input stays under 200,000 bytes even though its output would pass the cap.
  ASSERT_LT(profile.size(), 200'000u);
  auto out = kv::PatchSingboxJSON(profile, "c", "s", "smart", kDataDir);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "json: patched document larger than 16 MiB");
  // A tenth of it passes.
  std::string small = R"({"outbounds":[],"x":)" + std::string(levels, '[') + list.substr(0, elements / 10 * 2 - 1) +
                      std::string(levels, ']') + "}";
  auto fits = kv::PatchSingboxJSON(small, "c", "s", "smart", kDataDir);
  EXPECT_TRUE(fits) << fits.error().text;
}

TEST(PatchSingboxJSON, NotAnObjectIsTheDecodersError) {
  // An array, a truncated object and a string: each is refused with a non-empty message.
  for (const char* bad : {"[1,2]", "{\"a\":", "\"text\""}) {
    SCOPED_TRACE(bad);
    auto out = kv::PatchSingboxJSON(bad, "c", "s", "smart", kDataDir);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().text.empty());
  }
}

TEST(PatchSingboxJSON, ControllerAndMode) {
  struct Case {
    const char* mode;
    const char* want;
  };
  // Only the exact text "global" gives global. "Global" differs in case and "game" is unknown, so
  // both fall back to rule.
  for (const Case& c :
       {Case{"smart", "rule"}, Case{"global", "global"}, Case{"Global", "rule"}, Case{"game", "rule"}}) {
    SCOPED_TRACE(c.mode);
    Json doc = patch(R"({"outbounds":[],"experimental":{"cache_file":{"enabled":true},
                         "clash_api":{"external_ui":"ui","secret":"old"}}})",
                     c.mode);
    // cache_file keeps enabled and gains files/cache.db as its path. clash_api is replaced as a
    // whole, so external_ui and the old secret are gone.
    EXPECT_EQ(doc["experimental"]["cache_file"], Json({{"enabled", true}, {"path", "files/cache.db"}}));
    EXPECT_EQ(doc["experimental"]["clash_api"],
              Json({{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cr3t"}, {"default_mode", c.want}}));
  }
  // An experimental member that is not an object is replaced by an object holding a single member.
  Json fresh = patch(R"({"outbounds":[],"experimental":"junk"})");
  EXPECT_EQ(fresh["experimental"].size(), 1u);
}

TEST(PatchSingboxJSON, ExclusionListFromOutboundServers) {
  // two.example mixes IPv4 and IPv6 answers, mapped.example gives IPv4-mapped IPv6 answers, and
  // v6.example gives IPv6 only.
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
  // The legacy inet4_address field is gone; its value reappears in the address list checked below.
  EXPECT_FALSE(tun.contains("inet4_address"));
  EXPECT_EQ(tun["tag"], "tun-in");
  EXPECT_EQ(tun["sniff"], true);
  EXPECT_EQ(tun["address"], Json({"172.19.0.1/30"}));
  EXPECT_EQ(tun["interface_name"], "kv-tun");
  EXPECT_EQ(tun["stack"], "system");
  EXPECT_EQ(tun["auto_route"], true);
  EXPECT_EQ(tun["strict_route"], false);
  // IPv4 literals and blanks never reach the resolver; an IPv6 literal does.
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"2001:db8::5", "mapped.example", "missing.example", "two.example",
                                                   "v6.example"}));
}

TEST(PatchSingboxJSON, InboundsTable) {
  FakeResolver dns({});
  // This is the inbound added when the profile has none. It carries the tag tun-in, kv-tun as its
  // interface, the system stack, auto route on, strict route off, the fixed exclusions and
  // sniffing on.
  const Json newTun = {
      {"type", "tun"},      {"tag", "tun-in"},       {"interface_name", "kv-tun"},      {"address", {"172.19.0.1/30"}},
      {"auto_route", true}, {"strict_route", false}, {"route_exclude_address", kFixed}, {"stack", "system"},
      {"sniff", true}};
  struct Case {
    const char* name;
    std::string inbounds;  // the member's JSON text, "" for none
    Json want;
  };
  // If inbounds is not a list, it is replaced by a list holding only the new tun. Non-tun inbounds
  // keep their place, with the tun after them. Every tun inbound already present is patched in
  // place, so the patch adds no second one. An existing tag such as "a" is kept, an untagged tun
  // stays untagged, and the non-object 7 keeps its position.
  const Case cases[] = {
      {"none", "", Json::array({newTun})},
      {"not a list", R"("inbounds":{"type":"tun"},)", Json::array({newTun})},
      {"mixed inbound stays, tun follows", R"("inbounds":[{"type":"mixed","listen_port":2080}],)",
       Json::array({{{"type", "mixed"}, {"listen_port", 2080}}, newTun})},
      {"two tun inbounds both patched", R"("inbounds":[{"type":"tun","tag":"a"},{"type":"tun"},7],)",
       Json::array({{{"type", "tun"},
                     {"tag", "a"},
                     {"interface_name", "kv-tun"},
                     {"address", {"172.19.0.1/30"}},
                     {"stack", "system"},
                     {"auto_route", true},
                     {"strict_route", false},
                     {"route_exclude_address", kFixed},
                     {"sniff", true}},
                    {{"type", "tun"},
                     {"interface_name", "kv-tun"},
                     {"address", {"172.19.0.1/30"}},
                     {"stack", "system"},
                     {"auto_route", true},
                     {"strict_route", false},
                     {"route_exclude_address", kFixed},
                     {"sniff", true}},
                    7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The member text ends in a comma so it can sit before outbounds.
    Json doc = patch("{" + c.inbounds + R"("outbounds":[]})");
    EXPECT_EQ(doc["inbounds"], c.want) << doc["inbounds"].dump();
  }
}

// The home's IPv6 goes through the tunnel: where the router has IPv6, the
// TUN gets an IPv6 address beside the IPv4 one (and with it the IPv6
// routes); where it has none, sing-box could not add one. Names are
// answered IPv4 only unless the profile chooses its own strategy.
TEST(PatchSingboxJSON, IPv6ThroughTheTunnelAndIPv4OnlyAnswers) {
  FakeResolver dns({});
  // The IPv6 address is only added when the router's flag file reads "0".
  const Json both = Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
  const Json v4 = Json::array({"172.19.0.1/30"});
  struct Case {
    const char* name;
    const char* disableIPv6;  // the router's flag; null: no IPv6 in its kernel
    Json want;
  } cases[] = {
      {"IPv6 on", "0\n", both},
      {"IPv6 switched off", "1\n", v4},
      {"kernel without IPv6", nullptr, v4},
  };
  const std::string withTun = R"({"outbounds":[],"inbounds":[{"type":"tun","inet4_address":"172.19.0.1/30",
                                   "inet6_address":"fdfe:dcba:9876::1/126"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterIPv6 router(c.disableIPv6);
    // An empty profile gets the new tun, and the profile with the legacy fields has them folded
    // into address. Both must end with the same address list.
    for (const std::string& profile : {std::string(R"({"outbounds":[]})"), withTun}) {
      auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "s", "smart", kDataDir);
      ASSERT_TRUE(out) << out.error().text;
      Json doc = *kv::parseJSON(*out);
      ASSERT_EQ(doc["inbounds"].size(), 1u);
      EXPECT_EQ(doc["inbounds"][0]["address"], c.want);
      EXPECT_FALSE(doc["inbounds"][0].contains("inet4_address"));
      EXPECT_FALSE(doc["inbounds"][0].contains("inet6_address"));
      // Neither profile has outbound servers, so the exclusions stay at kFixed.
      EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"], kFixed);
    }
  }

  struct DNSCase {
    const char* name;
    std::string dnsMember;  // "" for none
    Json want;
  } dnsCases[] = {
      {"no dns section", "", Json{{"strategy", "ipv4_only"}}},
      {"servers, no strategy", R"("dns":{"servers":[{"address":"local"}]},)",
       Json{{"servers", {{{"address", "local"}}}}, {"strategy", "ipv4_only"}}},
      {"the profile's own strategy stays", R"("dns":{"strategy":"prefer_ipv6"},)", Json{{"strategy", "prefer_ipv6"}}},
      {"not an object: left alone", R"("dns":null,)", nullptr},
  };
  for (const auto& c : dnsCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch("{" + c.dnsMember + R"("outbounds":[]})")["dns"], c.want);
  }
}

TEST(PatchSingboxJSON, RouteAndDNS) {
  FakeResolver dns({});
  // The profile brings a geoip rule, a rule set, a final, a default_mark of 1, and dns servers
  // whose addresses come in several forms.
  Json doc = patch(R"({"outbounds":[],
    "route":{"rules":[{"geoip":"ru","outbound":"direct"}],"rule_set":[{"tag":"x"}],"final":"proxy","default_mark":1},
    "dns":{"servers":[{"address":"https://8.8.8.8/dns-query"},{"address":"tls://1.1.1.1"},
                      {"address":"https://77.88.8.8:443/dns-query"},{"address":"https://dns.example/q"},
                      {"address":7},"x"],"final":"dns-remote"}})");
  const Json& route = doc["route"];
  // Kept: DNS rules and TUN address sets name the rule sets.
  EXPECT_EQ(route["rule_set"], Json::array({{{"tag", "x"}}}));
  EXPECT_EQ(route["final"], "proxy");
  EXPECT_EQ(route["auto_detect_interface"], true);
  // The profile's default_mark of 1 is overwritten with 255.
  EXPECT_EQ(route["default_mark"], 255);
  Json suffixes = Json::array();
  for (std::string_view s : kv::kDirectSuffixes) suffixes.push_back(std::string(s));
  // The profile's rules are replaced entirely, and its geoip rule is dropped. The three written
  // rules are: DNS goes to dns-out, private addresses go direct, and the listed suffixes go
  // direct.
  EXPECT_EQ(route["rules"], Json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}},
                                         {{"ip_is_private", true}, {"outbound", "direct"}},
                                         {{"domain_suffix", suffixes}, {"outbound", "direct"}}}));
  EXPECT_EQ(suffixes[0], ".ru");
  EXPECT_EQ(suffixes[2], ".xn--p1ai");

  const Json& servers = doc["dns"]["servers"];
  // DoH and DoT addresses whose host is an IP literal are reduced to that IP, with any port
  // removed. A DoH address with a host name, a non-string address and a non-object server are all
  // left as they were.
  EXPECT_EQ(servers[0]["address"], "8.8.8.8");
  EXPECT_EQ(servers[1]["address"], "1.1.1.1");
  EXPECT_EQ(servers[2]["address"], "77.88.8.8");
  EXPECT_EQ(servers[3]["address"], "https://dns.example/q");
  EXPECT_EQ(servers[4]["address"], 7);
  EXPECT_EQ(servers[5], "x");
  EXPECT_EQ(doc["dns"]["final"], "dns-remote");

  // A route that is not an object is replaced by one holding only the three members the patch
  // writes.
  Json noRoute = patch(R"({"outbounds":[],"route":[1]})");
  EXPECT_EQ(noRoute["route"].size(), 3u);  // auto_detect_interface, default_mark, rules
}

// An endpoint's peer can open connections into the router through it: the
// route refuses them before any other rule, and the endpoint stays an
// outbound the groups can use.
TEST(PatchSingboxJSON, WhatArrivesThroughAnEndpointIsRefusedFirst) {
  FakeResolver dns({});
  struct Case {
    const char* name;
    std::string endpoints;
    Json wantTags;  // null: no refusing rule
  };
  // An untagged endpoint is named by its index in the endpoints list, here "1". The capitalised
  // Endpoints and Tag spellings are also read.
  const Case cases[] = {
      {"none", "", Json()},
      {"two WireGuard endpoints",
       R"("endpoints":[{"type":"wireguard","tag":"wg-a"},{"type":"wireguard","tag":"wg-b"}],)",
       Json::array({"wg-a", "wg-b"})},
      {"an untagged one goes by its index", R"("endpoints":[{"type":"wireguard","tag":"wg"},{"type":"wireguard"}],)",
       Json::array({"wg", "1"})},
      {"spelled as the decoder still takes it", R"("Endpoints":[{"type":"wireguard","Tag":"wg"}],)",
       Json::array({"wg"})},
  };
  // The selector names wg-a, so the endpoints must survive as outbounds. The opening brace comes
  // from the string this is appended to.
  const std::string rest = R"("outbounds":[{"type":"selector","tag":"g","outbounds":["wg-a"]}],"route":{"rules":[]}})";
  // These are the rules the patch writes when there are no endpoints. They must not be empty, or
  // the comparisons below would prove nothing.
  const Json without = patch("{" + rest)["route"]["rules"];
  ASSERT_TRUE(without.is_array() && !without.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = patch("{" + c.endpoints + rest);
    const Json& rules = doc["route"]["rules"];
    ASSERT_TRUE(rules.is_array() && !rules.empty()) << doc.dump();
    if (c.wantTags.is_null()) {
      EXPECT_EQ(rules, without);
      continue;
    }
    // The refusal comes first; the router's own rules follow unchanged.
    Json expected = Json::array({Json({{"inbound", c.wantTags}, {"action", "reject"}})});
    for (const Json& r : without) expected.push_back(r);
    EXPECT_EQ(rules, expected);
    // The endpoints stay under whichever spelling the profile used.
    const Json& endpoints = doc.contains("endpoints") ? doc["endpoints"] : doc["Endpoints"];
    EXPECT_EQ(endpoints.size(), c.wantTags.size());  // still there to be used
  }
}

TEST(PatchSingboxJSON, EncodingSortedIndentedNumbersShortest) {
  FakeResolver dns({});
  auto out = kv::PatchSingboxJSON(
      R"({"outbounds":[],"zeta":{"b":1,"a":[]},"nums":[1.0,2.5,-3.0,1e3,9007199254740993,1e300,0.1,-0.0,18446744073709551615],"html":"<&>"})",
      "127.0.0.1:9090", "s", "smart", kDataDir);
  ASSERT_TRUE(out) << out.error().text;
  // The output ends at its closing brace, with no newline after it.
  EXPECT_NE(out->back(), '\n');
  // Keys are sorted at every level and indented by two spaces. Patched sections such as dns and
  // experimental sort among the profile's own keys, so dns comes first here.
  EXPECT_TRUE(
      out->starts_with("{\n  \"dns\": {\n    \"strategy\": \"ipv4_only\"\n  },\n  \"experimental\": {\n"
                       "    \"clash_api\": {\n      \"default_mode\": \"rule\","))
      << *out;
  EXPECT_NE(out->find("\"zeta\": {\n    \"a\": [],\n    \"b\": 1\n  }"), std::string::npos) << *out;
  // Integral doubles print as integers; integers travel as doubles (2^53 + 1
  // rounds to 2^53) and stay plain digits below 1e21; larger magnitudes are
  // in exponent form.
  EXPECT_NE(out->find("\"nums\": [\n    1,\n    2.5,\n    -3,\n    1000,\n    9007199254740992,\n    1e+300,\n"
                      "    0.1,\n    0,\n    18446744073709552000\n  ]"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find("\"html\": \"\\u003c\\u0026\\u003e\""), std::string::npos) << *out;
  EXPECT_LT(out->find("\"html\""), out->find("\"inbounds\""));
}

TEST(PatchSingboxJSON, RealProfile) {
  FakeResolver dns({});
  // The fixture is parsed before patching so that its sections can be compared afterwards.
  Json before = *kv::parseJSON(kvtest::fixture("subscription/sing-box_profile.json"));
  ASSERT_TRUE(kv::ValidateSingboxJSON(kvtest::fixture("subscription/sing-box_profile.json")));
  Json doc = patch(kvtest::fixture("subscription/sing-box_profile.json"));
  // The patch leaves outbounds and log exactly as the provider wrote them.
  EXPECT_EQ(doc["outbounds"], before["outbounds"]);
  EXPECT_EQ(doc["log"], before["log"]);
  EXPECT_EQ(doc["inbounds"].size(), 1u);
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"],
            fixedPlus({"203.0.113.10/32", "203.0.113.20/32", "198.51.100.30/32"}));
  EXPECT_EQ(doc["dns"]["servers"][0]["address"], "1.1.1.1");
  EXPECT_EQ(doc["dns"]["servers"][1]["address"], "8.8.8.8");
  EXPECT_EQ(doc["dns"]["servers"][2]["address"], "local");
  // A final tag containing non-ASCII text comes through unchanged.
  EXPECT_EQ(doc["route"]["final"], "🚀 KELVANOR VPN");
  EXPECT_TRUE(dns.asked().empty());
}

}  // namespace

namespace {

// sing-box reads integer fields only from plain digits: every number below
// 1e21 comes out without an exponent, as the double it travels as.
TEST(PatchSingboxJSON, NumbersAroundTheIntegerLimits) {
  FakeResolver dns({});
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"9007199254740991", "9007199254740991"},  // 2^53 - 1
      {"9007199254740992", "9007199254740992"},  // 2^53
      {"9007199254740993", "9007199254740992"},  // 2^53 + 1 rounds
      {"-9007199254740993", "-9007199254740992"},
      {"9223372036854775807", "9223372036854776000"},  // 2^63 - 1: the double is 2^63 ...
      {"9223372036854775808", "9223372036854776000"},  // ... in its shortest digits
      {"-9223372036854775808", "-9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},  // 2^64 - 1
      {"18446744073709551616", "18446744073709552000"},  // 2^64, beyond 64 bits
      {"12345678901234567890", "12345678901234567000"},
      {"-12345678901234567890", "-12345678901234567000"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"-1.5e20", "-150000000000000000000"},
      {"999999999999999999999", "1e+21"},  // rounds to 1e21
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"1.5e300", "1.5e+300"},
      {"4.5e-7", "4.5e-7"},
      {"0.000123", "0.000123"},
      {"-0", "0"},
      {"255", "255"},
      {"2.50", "2.5"},
  };
  std::string list;
  // All the inputs go into one array, so each output line can be checked in order.
  for (const auto& c : cases) list += std::string(list.empty() ? "" : ",") + c.in;
  auto out = kv::PatchSingboxJSON(R"({"outbounds":[],"n":[)" + list + "]}", "c", "s", "smart", kDataDir);
  ASSERT_TRUE(out) << out.error().text;
  size_t at = out->find("\"n\": [\n");
  ASSERT_NE(at, std::string::npos) << *out;
  // Skips the 7 characters of "n": [ and its newline, landing on the first element's line.
  at += 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Elements sit one level deeper than n, so they are indented by four spaces.
    const std::string line = std::string("    ") + c.want;
    ASSERT_EQ(out->compare(at, line.size(), line), 0) << out->substr(at, 60);
    // The last element is followed only by a newline, but the loop ends before that would matter.
    at += line.size() + 2;  // ",\n" (or "\n" after the last)
  }
}

TEST(PatchSingboxJSON, NoOtherControllerAndNoFilesOutsideTheCoresFilesFolder) {
  FakeResolver dns({});
  kvtest::TempDir dir;
  // The core's home; only its files folder is the core's to write in.
  const std::string data = dir.file("data/core");
  const std::string files = data + "/files";
  // Writing .keep also creates the logs folder, so paths into it refer to a real directory.
  kvtest::writeText(files + "/logs/.keep", "");
  // The link leads from inside the files folder to /etc, so paths through it would end outside the
  // folder.
  ASSERT_EQ(::symlink("/etc", (files + "/etc-link").c_str()), 0);
  // The v2ray API goes entirely, and debug loses its listen but keeps gc_percent. clash_api
  // becomes the agent's. No cache_file is added when the profile has none.
  Json doc = patch(R"({"outbounds":[],
      "experimental":{"v2ray_api":{"listen":"0.0.0.0:8080","stats":{"enabled":true}},
                      "debug":{"listen":"0.0.0.0:6060","gc_percent":50},
                      "clash_api":{"external_controller":"0.0.0.0:9090","external_ui":"/","secret":""}}})");
  EXPECT_EQ(
      doc["experimental"],
      Json({{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cr3t"}, {"default_mode", "rule"}}},
            {"debug", {{"gc_percent", 50}}}}));

  struct Case {
    const char* name;
    std::string path;
    bool kept;
  };
  // Relative paths are judged from the home, so only paths below files/ are kept. The folder
  // itself, the home, any path with a dot-dot segment, any prefix-sharing sibling and any path
  // through the link are dropped, even those whose text stays inside.
  const Case cases[] = {
      {"relative name", "files/box.log", true},
      {"relative folder", "files/logs/box.log", true},
      {"dot segments", "./files/./logs/box.log", true},
      {"absolute under the files folder", files + "/logs/box.log", true},
      {"absolute, dot segment", files + "/./box.log", true},
      {"empty", "", false},
      {"the core's home, beside the files", "box.log", false},
      {"the agent's state beside the home", "../state.json", false},
      {"dot-dot that would stay inside on the text", "files/logs/../box.log", false},
      {"climbing out after going in", "files/../../state.json", false},
      {"absolute elsewhere", "/etc/shadow", false},
      {"absolute, climbing out", files + "/../x.log", false},
      {"a sibling sharing the prefix", files + "-other/x.log", false},
      {"the files folder itself", files, false},
      {"the home itself", data, false},
      {"through a symbolic link", "files/etc-link/passwd", false},
      {"absolute through a symbolic link", files + "/etc-link/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json profile = {{"outbounds", Json::array()},
                    {"log", {{"level", "info"}, {"output", c.path}}},
                    {"experimental", {{"cache_file", {{"enabled", true}, {"path", c.path}}}}}};
    // The temporary home is passed as the data directory, in place of kDataDir.
    auto out = kv::PatchSingboxJSON(profile.dump(), "127.0.0.1:9090", "s3cr3t", "smart", data);
    ASSERT_TRUE(out) << out.error().text;
    auto got = kv::parseJSON(*out);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["log"]["level"], "info");
    EXPECT_EQ((*got)["log"].contains("output"), c.kept);
    EXPECT_EQ((*got)["experimental"]["cache_file"]["enabled"], true);
    // A cache file the core would keep elsewhere is kept in the files folder.
    EXPECT_EQ((*got)["experimental"]["cache_file"]["path"], c.kept ? c.path : "files/cache.db");
    if (c.kept) {
      EXPECT_EQ((*got)["log"]["output"], c.path);
    }
  }
  // A relative home: absolute paths are judged against where it is.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Json rel = {{"outbounds", Json::array()}, {"log", {{"output", files + "/box.log"}}}};
  auto out = kv::PatchSingboxJSON(rel.dump(), "c", "s", "smart", "data/core");
  // The working directory is restored before the next assertion, so a failure cannot leave the
  // process in the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  ASSERT_TRUE(out);
  EXPECT_EQ((*kv::parseJSON(*out))["log"]["output"], files + "/box.log");
}

TEST(PatchSingboxJSON, EachServerNameIsLookedUpOnce) {
  // Lookups may run concurrently, so the total is atomic and the per-name counts are kept under a
  // mutex.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::map<std::string, int> perName;
  kv::setHostResolver([&](const std::string& host) -> kv::Result<std::vector<std::string>> {
    ++calls;
    std::lock_guard lock(mu);
    ++perName[host];
    // The last octet is the name's length: a.example gives 9, bb.example 10 and ccc.example 11.
    return std::vector<std::string>{"198.51.100." + std::to_string(host.size())};
  });
  std::string outbounds;
  // Three hundred outbounds cycle through three names. A padded " a.example " is added on top and
  // must be trimmed to a name already seen.
  for (int i = 0; i < 300; ++i) {
    outbounds += (i ? "," : "") + std::string(R"({"server":")") +
                 (i % 3 == 0   ? "a.example"
                  : i % 3 == 1 ? "bb.example"
                               : "ccc.example") +
                 "\"}";
  }
  Json doc = patch(R"({"outbounds":[)" + outbounds + R"(,{"server":" a.example "}]})");
  // The resolver captures locals by reference, so it is cleared before they go out of scope.
  kv::setHostResolver({});
  // 301 servers but only three distinct names, so exactly three lookups.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(perName, (std::map<std::string, int>{{"a.example", 1}, {"bb.example", 1}, {"ccc.example", 1}}));
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"],
            fixedPlus({"198.51.100.9/32", "198.51.100.10/32", "198.51.100.11/32"}));
}

// All lookups of a patch share one time budget: a name that does not
// answer in time counts as a failed lookup and holds the patch no longer.
TEST(PatchSingboxJSON, LookupsShareOneTimeBudget) {
  // The slow lookup waits on this promise, which is fulfilled only after the patch has returned.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowReturned{false};
  std::atomic<bool> patchReturned{false};
  std::atomic<bool> slowSawPatchDone{false};
  // A 300 ms budget covers all the lookups of one patch together.
  kv::setHostLookupBudget(std::chrono::milliseconds(300));
  // The shared future is captured by copy and everything else by reference. The wait at the end
  // keeps those locals alive until the slow lookup has returned.
  kv::setHostResolver([&, released](const std::string& host) -> kv::Result<std::vector<std::string>> {
    if (host == "slow.example") {
      // Held until the test lets go, which it does only after the patch
      // returned: the patch cannot have waited for this lookup.
      released.wait_for(std::chrono::seconds(60));
      // Records whether the patch had already returned before this lookup was let go.
      slowSawPatchDone = patchReturned.load();
      slowReturned = true;
      return std::vector<std::string>{"192.0.2.99"};
    }
    return std::vector<std::string>{"192.0.2.1"};
  });
  Json doc = patch(R"({"outbounds":[{"server":"slow.example"},{"server":"fast.example"},{"server":"203.0.113.5"}]})");
  // patchReturned is set before the release, so the slow lookup reads true unless the patch had
  // waited for it.
  patchReturned = true;
  release.set_value();
  ASSERT_TRUE(kvtest::waitFor([&] { return slowReturned.load(); }));
  kv::setHostResolver({});
  kv::setHostLookupBudget(std::chrono::milliseconds(0));
  EXPECT_TRUE(slowSawPatchDone.load());
  // The slow name missed the budget and adds nothing; the fast name and the literal do.
  EXPECT_EQ(doc["inbounds"][0]["route_exclude_address"], fixedPlus({"192.0.2.1/32", "203.0.113.5/32"}));
}

}  // namespace

namespace {

// The doors a profile opens, as the core reads it: a controller other than
// the agent's, the v2ray API, a debug listener, files outside the data
// folder, port forwards.
std::vector<std::string> openDoors(const Json& view) {
  // Collects a short description of each thing the view opens. An empty list means the profile
  // opens nothing the agent does not own.
  std::vector<std::string> doors;
  const Json exp = view.value("experimental", Json());
  if (exp.is_object()) {
    // Only the agent's exact controller, secret and mode are accepted; any other clash_api counts
    // as a door.
    const Json agents = {{"external_controller", "127.0.0.1:9090"}, {"secret", "s3cr3t"}, {"default_mode", "rule"}};
    if (exp.contains("clash_api") && exp["clash_api"] != agents)
      doors.push_back("clash_api " + exp["clash_api"].dump());
    if (exp.value("v2ray_api", Json()).is_object()) doors.push_back("v2ray_api");
    if (exp.value("debug", Json()).is_object() && exp["debug"].contains("listen")) doors.push_back("debug.listen");
    // A cache path outside files/ is a door.
    if (exp.value("cache_file", Json()).is_object() && exp["cache_file"].contains("path") &&
        !exp["cache_file"]["path"].get<std::string>().starts_with("files/")) {
      doors.push_back("cache_file.path " + exp["cache_file"]["path"].dump());
    }
  }
  const Json log = view.value("log", Json());
  // Any log output counts here.
  if (log.is_object() && log.contains("output")) doors.push_back("log.output");
  for (const Json& in : view.value("inbounds", Json::array())) {
    // An inbound that sets a fixed destination address or port is a forward.
    if (in.is_object() && (in.contains("override_address") || in.contains("override_port"))) {
      doors.push_back("forward " + in.dump());
    }
  }
  return doors;
}

// Each spelling under which the core's decoder reads a locked member: the
// core does see the door in the profile, and not in the patched profile,
// whose controller is the agent's.
TEST(PatchSingboxJSON, LockedMembersGoUnderEverySpellingTheCoreReads) {
  FakeResolver dns({});
  struct Case {
    const char* name;
    std::string profile;
  };
  const Case cases[] = {
      {"log.Output", R"({"log":{"level":"info","Output":"/etc/passwd"}})"},
      {"Log object", R"({"Log":{"output":"/tmp/box.log"}})"},
      {"LOG object after log", R"({"log":{"level":"info"},"LOG":{"OUTPUT":"/tmp/box.log"}})"},
      {"Clash_API.external_ui", R"({"experimental":{"Clash_API":{"external_ui":"/"}}})"},
      {"claſh_api after clash_api",
       R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"},"claſh_api":{"external_controller":"0.0.0.0:9090","secret":"provider"}}})"},
      {"escaped clash_api", R"({"experimental":{"clash\u005fapi":{"secret":""}}})"},
      {"V2Ray_API.listen", R"({"experimental":{"V2Ray_API":{"listen":"0.0.0.0:8080"}}})"},
      {"debug.Listen", R"({"experimental":{"debug":{"Listen":"0.0.0.0:6060"}}})"},
      {"Debug object", R"({"experimental":{"Debug":{"listen":"0.0.0.0:6060"}}})"},
      {"Cache_File.path", R"({"experimental":{"Cache_File":{"path":"/etc/cache.db"}}})"},
      {"cache_file.Path beside an inside path",
       R"({"experimental":{"cache_file":{"path":"files/cache.db","Path":"/etc/cache.db"}}})"},
      {"Experimental object", R"({"Experimental":{"v2ray_api":{"listen":"0.0.0.0:8080"}}})"},
      {"null beside the experimental object", R"({"experimental":null,"Experimental":{"debug":{"listen":":6060"}}})"},
      {"escaped experimental", R"({"e\u0078perimental":{"v2ray_api":{}}})"},
      {"forwarding direct inbound",
       R"({"inbounds":[{"type":"direct","tag":"fwd","listen":"0.0.0.0","listen_port":2222,"override_address":"192.168.1.10","override_port":22}]})"},
      {"forward spelled in capitals", R"({"Inbounds":[{"Type":"direct","listen_port":2222,"Override_Port":22}]})"},
      {"forward to an address only",
       R"({"inbounds":[{"type":"direct","listen_port":53,"override_address":"10.0.0.1"}]})"},
  };
  // Inputs and outputs are written in pairs: case i has its input at 2 * i and its patched output
  // at 2 * i + 1.
  kvtest::TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    files.push_back(dir.file(std::to_string(i) + ".in.json"));
    kvtest::writeText(files.back(), cases[i].profile);
    auto out = kv::PatchSingboxJSON(cases[i].profile, "127.0.0.1:9090", "s3cr3t", "smart", kDataDir);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    files.push_back(dir.file(std::to_string(i) + ".out.json"));
    kvtest::writeText(files.back(), *out);
  }
  std::vector<Json> views;
  // coreView returns the profiles as the core's decoder reads them, taking each view from the
  // result's doc member.
  for (const Json& r : kvtest::coreView("singbox", files)) views.push_back(r.value("doc", Json()));
  if (views.empty()) FAIL() << "python3 is not installed";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each input must open a door as the core reads it, which proves the spelling is real. Each
    // output must open none and must carry the agent's secret.
    EXPECT_FALSE(openDoors(views[2 * i]).empty()) << views[2 * i].dump();
    EXPECT_EQ(openDoors(views[2 * i + 1]), std::vector<std::string>{}) << views[2 * i + 1].dump();
    EXPECT_EQ(views[2 * i + 1]["experimental"]["clash_api"]["secret"], "s3cr3t") << views[2 * i + 1].dump();
  }
}

// The provider's other listeners stay: a LAN proxy port, a plain direct
// inbound (no fixed destination), the TUN inbound the agent patches.
TEST(PatchSingboxJSON, ListenersThatForwardNowhereStay) {
  FakeResolver dns({});
  // The profile holds a LAN proxy, a forwarding direct inbound, a plain direct inbound and a tun
  // spelled with capitals.
  Json doc = patch(R"({"outbounds":[],"inbounds":[
      {"type":"mixed","tag":"lan","listen":"0.0.0.0","listen_port":7890},
      {"type":"direct","tag":"fwd","listen_port":2222,"override_address":"192.168.1.10","override_port":22},
      {"type":"direct","tag":"dns-in","listen_port":5353},
      {"Type":"tun","tag":"tun-in","Interface_Name":"utun9","inet4_address":"172.19.0.1/30"}]})");
  const Json& in = doc["inbounds"];
  // Only the forwarding inbound is removed; the other three keep their order.
  ASSERT_EQ(in.size(), 3u) << in.dump();
  EXPECT_EQ(in[0]["tag"], "lan");
  EXPECT_EQ(in[1]["tag"], "dns-in");
  // The TUN inbound spelled with capitals is the core's TUN inbound: patched,
  // its members written once under their own names, and no second one added.
  EXPECT_EQ(in[2]["tag"], "tun-in");
  EXPECT_EQ(in[2]["interface_name"], "kv-tun");
  EXPECT_FALSE(in[2].contains("Interface_Name"));
  EXPECT_FALSE(in[2].contains("inet4_address"));
}

}  // namespace
