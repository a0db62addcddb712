// The model of sing-box's reading itself, against the releases' deprecation
// schedule: a feature is a warning while its removal is two or more minor
// releases away, fatal without its variable in the release before the
// removal, and refused from the removal on.
#include "support/singbox_model.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json_util.h"

namespace {

using kv::Json;
namespace model = kvtest::singbox;
using Kind = model::Outcome::Kind;

// Builds a profile whose outbounds list starts with a direct outbound tagged "direct" and then
// takes each element of extra in order. Routes that name "direct" therefore always have a target.
Json withOutbounds(Json extra) {
  Json ob = Json::array({{{"type", "direct"}, {"tag", "direct"}}});
  for (Json& e : extra) ob.push_back(std::move(e));
  return Json{{"outbounds", ob}};
}

// Each profile is read by a model reader for minors 10 through 13. The reader is created with the
// case's variable, or with no variable at all. The kind it returns must match the case's expected
// kind for that minor.
TEST(SingboxModel, DeprecationScheduleTable) {
  Json tunX = withOutbounds(Json::array());
  // The address sits in the tun's inet4_address field rather than in an address list; that field
  // is what the first two cases exercise.
  tunX["inbounds"] = {{{"type", "tun"}, {"tag", "t"}, {"inet4_address", "172.19.0.1/30"}}};
  Json dnsOutbound = withOutbounds({{{"type", "dns"}, {"tag", "dns-out"}}});
  Json legacyServer = withOutbounds(Json::array());
  legacyServer["dns"] = {{"servers", {{{"tag", "a"}, {"address", "1.1.1.1"}}}}};
  Json typedServer = withOutbounds(Json::array());
  typedServer["dns"] = {{"servers", {{{"tag", "a"}, {"type", "udp"}, {"server", "1.1.1.1"}}}}};
  Json ruleAction = withOutbounds(Json::array());
  ruleAction["route"] = {{"rules", {{{"action", "sniff"}}}}};
  Json sniffTimeout = withOutbounds(Json::array());
  sniffTimeout["route"] = {{"rules", {{{"inbound", {"in"}}, {"action", "sniff"}, {"timeout", "1s"}}}}};
  Json timeoutOnRoute = withOutbounds(Json::array());
  timeoutOnRoute["route"] = {{"rules", {{{"inbound", {"in"}}, {"outbound", "direct"}, {"timeout", "1s"}}}}};
  Json emptyRouteOptions = withOutbounds(Json::array());
  emptyRouteOptions["route"] = {{"rules", {{{"inbound", {"in"}}, {"action", "route-options"}}}}};
  Json missingFinal = withOutbounds(Json::array());
  // The final server names a tag that no server has, so all four releases refuse this profile,
  // even with the legacy-servers variable set.
  missingFinal["dns"] = {{"servers", {{{"tag", "a"}, {"address", "1.1.1.1"}}}}, {"final", "gone"}};
  Json ruleStrategy = withOutbounds(Json::array());
  ruleStrategy["dns"] = {{"servers", {{{"tag", "a"}, {"address", "1.1.1.1"}}}},
                         {"rules", {{{"domain_suffix", {"ru"}}, {"server", "a"}, {"strategy", "ipv4_only"}}}}};

  // Each row pairs one profile with at most one variable. Of its four expected kinds, the one for
  // minor m is want[m - 10]; for example, 1.12 reads want[2].
  const struct {
    const char* name;
    const Json* profile;
    const char* env;  // the variable set, "" for none
    Kind want[4];     // on 1.10, 1.11, 1.12, 1.13
  } cases[] = {
      {"tun address fields", &tunX, "", {Kind::Ok, Kind::Fatal, Kind::Refused, Kind::Refused}},
      {"tun address fields, variable set",
       &tunX,
       "ENABLE_DEPRECATED_TUN_ADDRESS_X",
       {Kind::Ok, Kind::Ok, Kind::Refused, Kind::Refused}},
      {"dns outbound", &dnsOutbound, "", {Kind::Ok, Kind::Ok, Kind::Fatal, Kind::Refused}},
      {"dns outbound, variable set",
       &dnsOutbound,
       "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS",
       {Kind::Ok, Kind::Ok, Kind::Ok, Kind::Refused}},
      {"legacy DNS server", &legacyServer, "", {Kind::Ok, Kind::Ok, Kind::Ok, Kind::Fatal}},
      {"legacy DNS server, variable set",
       &legacyServer,
       "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
       {Kind::Ok, Kind::Ok, Kind::Ok, Kind::Ok}},
      {"typed DNS server", &typedServer, "", {Kind::Refused, Kind::Refused, Kind::Ok, Kind::Ok}},
      {"rule action", &ruleAction, "", {Kind::Refused, Kind::Ok, Kind::Ok, Kind::Ok}},
      {"sniff action with a timeout", &sniffTimeout, "", {Kind::Refused, Kind::Ok, Kind::Ok, Kind::Ok}},
      {"timeout on a route rule", &timeoutOnRoute, "", {Kind::Refused, Kind::Refused, Kind::Refused, Kind::Refused}},
      {"route-options without an option",
       &emptyRouteOptions,
       "",
       {Kind::Refused, Kind::Refused, Kind::Refused, Kind::Refused}},
      {"dns final not among the servers",
       &missingFinal,
       "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
       {Kind::Refused, Kind::Refused, Kind::Refused, Kind::Refused}},
      {"strategy on a DNS rule",
       &ruleStrategy,
       "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
       {Kind::Refused, Kind::Refused, Kind::Ok, Kind::Ok}},
  };
  for (const auto& c : cases) {
    for (int minor = 10; minor <= 13; ++minor) {
      SCOPED_TRACE(std::string(c.name) + " on 1." + std::to_string(minor));
      std::set<std::string> env;
      // An empty env string stands for no variable, so the set stays empty; c.env itself is never
      // null in the table.
      if (*c.env != '\0') env.insert(c.env);
      model::Reader reader(minor, env);
      model::Outcome o = reader.read(*c.profile);
      // The reader's reason is printed when the kind differs, so a failure shows why the model
      // accepted or refused the profile.
      EXPECT_EQ(o.kind, c.want[minor - 10]) << o.reason;
    }
  }
}

// A check reads; only a start needs the rule sets the rules name.
TEST(SingboxModel, RuleSetsAreNeededAtStartOnly) {
  // A route rule names the rule set geosite-ru, but route.rule_set does not declare it.
  Json doc = withOutbounds(Json::array());
  doc["route"] = {{"rules", {{{"rule_set", {"geosite-ru"}}, {"outbound", "direct"}}}}};
  for (int minor = 10; minor <= 13; ++minor) {
    SCOPED_TRACE(minor);
    model::Reader reader(minor, {});
    // On every minor, read accepts the profile while start returns Fatal with this exact reason.
    // Once a local set tagged geosite-ru is declared, start succeeds.
    EXPECT_TRUE(reader.read(doc).ok());
    model::Outcome started = reader.start(doc);
    EXPECT_EQ(started.kind, Kind::Fatal);
    EXPECT_EQ(started.reason, "start service: rule-set not found: geosite-ru");
    // The set goes into a copy, so doc stays without it for the next minor's iteration.
    Json withSet = doc;
    withSet["route"]["rule_set"] = {{{"tag", "geosite-ru"}, {"type", "local"}, {"path", "ru.srs"}}};
    EXPECT_TRUE(reader.start(withSet).ok());
  }
}

// 1.13 still reads an inbound's sniff but no longer sniffs for it.
TEST(SingboxModel, InboundSniffDoesNothingOn113) {
  // The dns outbound exists so that the protocol rule has a target. The tun inbound asks for
  // sniffing and the route's final is "direct".
  Json doc = withOutbounds({{{"type", "dns"}, {"tag", "dns-out"}}});
  doc["inbounds"] = {{{"type", "tun"}, {"tag", "t"}, {"sniff", true}}};
  doc["route"] = {{"rules", {{{"protocol", "dns"}, {"outbound", "dns-out"}}}}, {"final", "direct"}};
  // The traffic is marked as a DNS query.
  model::Traffic query;
  query.dnsQuery = true;
  // On 1.12 the inbound's sniff recognises the query and the protocol rule sends it to the dns
  // outbound. On 1.13 no rule matches, so the query falls through to final and ends at
  // outbound:direct.
  EXPECT_EQ(model::route(doc, 12, "rule", query), "dns");
  EXPECT_EQ(model::route(doc, 13, "rule", query), "outbound:direct");
}

}  // namespace
