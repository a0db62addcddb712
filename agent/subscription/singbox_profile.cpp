#include "subscription/singbox_profile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "core/files.h"
#include "core/fs_root.h"
#include "core/json_util.h"
#include "core/json_view.h"
#include "core/text.h"
#include "subscription/core_paths.h"
#include "subscription/profile_fetch.h"
#include "subscription/singbox_endpoints.h"
#include "subscription/singbox_exclusions.h"
#include "subscription/singbox_inbound_actions.h"
#include "subscription/singbox_legacy.h"
#include "subscription/singbox_members.h"

namespace kv {

const std::array<std::string_view, 19> kDirectSuffixes = {
    ".ru",
    ".su",
    ".xn--p1ai",
    // search portal
    "yandex.ru",
    "yandex.net",
    "ya.ru",
    // social network and its content host
    "vk.com",
    "vk.ru",
    "userapi.com",
    // banks
    "sberbank.ru",
    "tinkoff.ru",
    "vtb.ru",
    "alfabank.ru",
    // government services, tax service
    "gosuslugi.ru",
    "nalog.gov.ru",
    // marketplaces, classifieds, film streaming
    "ozon.ru",
    "wildberries.ru",
    "avito.ru",
    "kinopoisk.ru",
};

namespace {

// The patched profile is the downloaded one (4 MiB at most) pretty-printed:
// about one and a half times as long. Nesting could blow indentation up a
// hundredfold, so the output has a cap of its own.
constexpr size_t kMaxPatchedBytes = 16u << 20;

// experimental: the agent's own clash_api; no v2ray_api, no debug listener,
// under any spelling the core takes
// for these names. An experimental member that is no object goes (a null
// after the object would take the controller away).
void patchExperimental(const JSONView& doc, JSONEdits& edits, const std::string& controllerAddr,
                       const std::string& secret, const std::string& mode) {
  Json clashAPI = Json{{"external_controller", controllerAddr},
                       {"secret", secret},
                       {"default_mode", mode == "global" ? "global" : "rule"}};
  std::optional<JSONView::Node> last;
  for (JSONView::Node key : keysNamed(doc, 0, "experimental")) {
    const JSONView::Node exp = key + 1;
    if (doc.type(exp) != JSONView::Type::Object) {
      edits.dropped.insert(key);
      continue;
    }
    last = exp;
    auto& e = edits.object(exp);
    e.removed.emplace_back("clash_api");
    e.removed.emplace_back("v2ray_api");
    for (JSONView::Node debug : membersNamed(doc, exp, "debug")) {
      if (doc.type(debug) == JSONView::Type::Object) edits.object(debug).removed.emplace_back("listen");
    }
  }
  if (!last) {
    edits.object(0).set.emplace_back("experimental", Json{{"clash_api", std::move(clashAPI)}});
    return;
  }
  edits.object(*last).set.emplace_back("clash_api", std::move(clashAPI));
}

// A direct inbound with an override address or port forwards whatever
// reaches its port to that address: a port forward into the home network
// chosen by the provider.
bool isPortForward(const JSONView& doc, JSONView::Node inbound, const std::optional<JSONView::Node>& type) {
  return type && doc.stringIs(*type, "direct") &&
         (!keysNamed(doc, inbound, "override_address").empty() || !keysNamed(doc, inbound, "override_port").empty());
}

// Whether the router's kernel gives a new interface IPv6: then the TUN gets
// an IPv6 address too, and with it the IPv6 default route, so the home's
// IPv6 connections go through the tunnel instead of around it. Where IPv6 is
// off (or not built in), sing-box could not add the address and would not
// start at all.
bool routerHasIPv6() {
  auto flag = readFile(sysPath("/proc/sys/net/ipv6/conf/default/disable_ipv6"));
  return flag && trimSpace(*flag) == "0";
}

// The TUN's addresses: IPv4, and a unique-local IPv6 one where the router has IPv6.
Json tunAddresses() {
  Json addresses = Json::array({"172.19.0.1/30"});
  if (routerHasIPv6()) addresses.push_back("fdfe:dcba:9876::1/126");
  return addresses;
}

// The TUN address fields of old releases (refused from 1.12 on) and gso;
// auto_redirect rewrites the router's own nftables and, beside the
// patch's routing mark, breaks every connection.
constexpr std::array<std::string_view, 8> kTunFieldsRemoved = {"inet4_address",
                                                               "inet6_address",
                                                               "inet4_route_address",
                                                               "inet6_route_address",
                                                               "inet4_route_exclude_address",
                                                               "inet6_route_exclude_address",
                                                               "gso",
                                                               "auto_redirect"};
// Rewrites the TUN inbounds (or adds one); `rules` receives the rule
// actions that take over the inbounds' legacy fields.
void patchInbounds(const JSONView& doc, JSONEdits& edits, const Json& exclusions, const SingboxDialect& dialect,
                   InboundRules& rules) {
  auto inbounds = memberNamed(doc, 0, "inbounds", JSONView::Type::Array);
  bool anyTun = false;
  if (inbounds) {
    std::vector<JSONView::Node> kept;
    for (JSONView::Node in = *inbounds + 1; in < doc.end(*inbounds); in = doc.end(in)) {
      auto type = memberNamed(doc, in, "type", JSONView::Type::String);
      if (isPortForward(doc, in, type)) {
        edits.dropped.insert(in);
        continue;
      }
      if (doc.type(in) == JSONView::Type::Object) kept.push_back(in);
    }
    if (dialect.ruleActions) moveLegacyInboundFields(doc, edits, dialect, kept, rules);
    for (JSONView::Node in : kept) {
      auto type = memberNamed(doc, in, "type", JSONView::Type::String);
      if (!type || !doc.stringIs(*type, "tun")) continue;
      anyTun = true;
      auto& e = edits.object(in);
      for (std::string_view f : kTunFieldsRemoved) e.removed.emplace_back(f);
      // Written out, the type drops its other spellings: sorted, they could
      // come after it and make the TUN another type when read again.
      e.set.emplace_back("type", "tun");
      e.set.emplace_back("interface_name", "kv-tun");
      e.set.emplace_back("address", tunAddresses());
      e.set.emplace_back("stack", "system");
      e.set.emplace_back("auto_route", true);
      e.set.emplace_back("strict_route", false);
      e.set.emplace_back("route_exclude_address", exclusions);
      // Without rule actions the DNS rule matches sniffed traffic only.
      if (!dialect.ruleActions) e.set.emplace_back("sniff", true);
    }
  }
  if (anyTun) return;
  Json tun = Json{
      {"type", "tun"},      {"tag", "tun-in"},       {"interface_name", "kv-tun"},          {"address", tunAddresses()},
      {"auto_route", true}, {"strict_route", false}, {"route_exclude_address", exclusions}, {"stack", "system"}};
  if (!dialect.ruleActions) tun["sniff"] = true;
  if (inbounds) {
    edits.appended[*inbounds].push_back(std::move(tun));
  } else {
    edits.object(0).set.emplace_back("inbounds", Json::array({std::move(tun)}));
  }
}

// The fixed routing table. DNS first (a hijack action, or the dns-out
// outbound of releases without rule actions), then the home's private
// addresses, then global mode through the main group (the controller's
// mode list is default_mode plus the rules' clash_mode values, so without
// such a rule a switch to global changes nothing), then the direct list.
// The profile's rule sets stay: DNS rules and TUN address sets name them.
void patchRoute(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect, const OutboundPlan& plan,
                InboundRules inboundRules, const std::optional<std::string>& domainResolver, bool startsGlobal) {
  Json direct = Json::array();
  for (std::string_view d : kDirectSuffixes) direct.push_back(std::string(d));
  Json rules = Json::array();
  if (dialect.ruleActions) {
    keepInboundRules(doc, inboundRules);
    for (Json& r : inboundRules.sniff) rules.push_back(std::move(r));
    rules.push_back(Json{{"action", "sniff"}});
    rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    for (Json& r : inboundRules.options) rules.push_back(std::move(r));
  } else {
    rules.push_back(Json{{"protocol", "dns"}, {"outbound", "dns-out"}});
  }
  rules.push_back(Json{{"ip_is_private", true}, {"outbound", plan.directTag}});
  if (plan.mainGroup) {
    rules.push_back(Json{{"clash_mode", "global"}, {"outbound", *plan.mainGroup}});
    // Started in global mode, the list needs "rule" from a rule too, or the
    // way back is ignored. This one repeats the rule before it.
    if (startsGlobal)
      rules.push_back(Json{{"clash_mode", "rule"}, {"ip_is_private", true}, {"outbound", plan.directTag}});
  }
  rules.push_back(Json{{"domain_suffix", std::move(direct)}, {"outbound", plan.directTag}});
  std::vector<std::pair<std::string, Json>> set = {
      {"auto_detect_interface", true},
      {"default_mark", 255},
      {"rules", std::move(rules)},
  };
  if (auto refused = endpointRejectRule(doc)) set[2].second.insert(set[2].second.begin(), std::move(*refused));
  auto route = memberNamed(doc, 0, "route", JSONView::Type::Object);
  const bool ownResolver = route && !keysNamed(doc, *route, "default_domain_resolver").empty();
  if (domainResolver && !ownResolver) set.emplace_back("default_domain_resolver", *domainResolver);
  if (!route) {
    Json fresh = Json::object();
    for (auto& [k, v] : set) fresh[k] = std::move(v);
    edits.object(0).set.emplace_back("route", std::move(fresh));
    return;
  }
  auto& e = edits.object(*route);
  if (!dialect.typedDNSServers) e.removed.emplace_back("default_domain_resolver");
  // A final outbound that went (a dns one) leaves the choice to the core: its first outbound.
  if (auto final = memberNamed(doc, *route, "final", JSONView::Type::String);
      final && plan.dropped.contains(doc.string(*final)))
    e.removed.emplace_back("final");
  for (auto& kv : set) e.set.push_back(std::move(kv));
}

// DNS answers IPv4 only unless the profile chooses a strategy of its own:
// not every server of a provider carries IPv6, and a home device that gets
// an IPv6 address for a name would try it first through the tunnel.
void patchDNSStrategy(const JSONView& doc, JSONEdits& edits) {
  const std::vector<JSONView::Node> all = membersNamed(doc, 0, "dns");
  if (all.empty()) {
    edits.object(0).set.emplace_back("dns", Json{{"strategy", "ipv4_only"}});
    return;
  }
  if (doc.type(all.back()) != JSONView::Type::Object) return;
  // The core merges every spelling of "dns" into one: a strategy in any of them counts.
  for (JSONView::Node dns : all) {
    if (!keysNamed(doc, dns, "strategy").empty()) return;
  }
  edits.object(all.back()).set.emplace_back("strategy", "ipv4_only");
}

Result<JSONView> decodeObject(std::string_view text) {
  auto doc = JSONView::parse(text);
  if (!doc) return fail(doc.error());
  if (doc->type(0) != JSONView::Type::Object)
    return fail("json: cannot unmarshal " + std::string(typeName(doc->type(0))) + " into an object");
  return doc;
}

}  // namespace

Result<FetchedProfile> FetchSubscriptionSingbox(const std::string& primary, const std::string& fallback) {
  auto convert = [](const std::string& url) {
    constexpr std::string_view kRouter = "/router";
    if (url.ends_with(kRouter)) return url.substr(0, url.size() - kRouter.size()) + "/router-singbox";
    return url;
  };
  ProfileFetch f;
  f.candidates.push_back(convert(primary));
  if (!fallback.empty() && fallback != primary) f.candidates.push_back(convert(fallback));
  f.headers = {"User-Agent: sing-box/1.10.7 kelvanor-router/1.0"};
  f.validate = ValidateSingboxJSON;
  return fetchProfile(f);
}

Status ValidateSingboxJSON(std::string_view profile) {
  if (profile.size() < 80) return fail("JSON-конфиг sing-box пустой");
  auto doc = decodeObject(profile);
  if (!doc) return fail(doc.error().wrap("некорректный JSON sing-box"));
  if (keysNamed(*doc, 0, "outbounds").empty()) return fail("в конфиге sing-box отсутствует секция outbounds");
  return {};
}

Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode, const std::string& coreHome) {
  return PatchSingboxJSON(profile, controllerAddr, secret, mode, coreHome, singboxDialects().front());
}

Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode, const std::string& coreHome,
                                     const SingboxDialect& dialect) {
  auto doc = decodeObject(profile);
  if (!doc) return fail(doc.error());
  JSONEdits edits;
  patchExperimental(*doc, edits, controllerAddr, secret, mode);
  confineSingboxPaths(*doc, edits, coreHome);
  InboundRules inboundRules;
  patchInbounds(*doc, edits, exclusionList(*doc), dialect, inboundRules);
  const OutboundPlan plan = patchOutbounds(*doc, edits, dialect);
  const std::optional<std::string> resolver = patchDNSServers(*doc, edits, dialect);
  patchRoute(*doc, edits, dialect, plan, std::move(inboundRules), resolver, mode == "global");
  dropOtherSpellings(*doc, edits);
  patchDNSStrategy(*doc, edits);
  std::string out;
  // Twice the input holds any profile of ordinary shape, so the text is not
  // copied while it grows; pages reserved but never written cost nothing.
  out.reserve(std::min(kMaxPatchedBytes, profile.size() * 2 + (64u << 10)));
  if (auto st = writePretty(*doc, edits, out, kMaxPatchedBytes); !st) return fail(st.error());
  return out;
}

}  // namespace kv
