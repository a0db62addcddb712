// A model of how each sing-box release (1.10 to 1.13) reads a profile,
// written from the releases' option decoding, deprecation notes and router
// start-up: the fields each object takes (an unknown one is refused), what
// is a warning, what is fatal unless its ENABLE_DEPRECATED_ variable is set,
// what is refused outright, what fails only at start (rule sets), and how
// the routing table sends a DNS query or a connection. Shared by the fake
// core and the unit tests. Header-only: the fake core links no test code.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace kvtest::singbox {

using kv::Json;

struct Outcome {
  enum class Kind { Ok, Fatal, Refused };
  Kind kind = Kind::Ok;
  std::string reason;                 // Fatal and Refused: the core's words
  std::vector<std::string> warnings;  // deprecation warnings printed on the way
  bool ok() const { return kind == Kind::Ok; }
};

// A legacy feature and its schedule (minor releases of 1.x).
struct Note {
  const char* description;
  const char* env;  // after ENABLE_DEPRECATED_
  int deprecated;
  int removed;
};

inline const Note kTunAddressX{"legacy tun address fields", "TUN_ADDRESS_X", 10, 12};
inline const Note kTunGSO{"GSO option in tun", "TUN_GSO", 11, 12};
inline const Note kSpecialOutbounds{"legacy special outbounds", "SPECIAL_OUTBOUNDS", 11, 13};
inline const Note kWireGuard{"legacy wireguard outbound", "WIREGUARD_OUTBOUND", 11, 13};
inline const Note kDestinationOverride{"destination override fields in direct outbound", "DESTINATION_OVERRIDE_FIELDS",
                                       11, 13};
inline const Note kGeoIP{"geoip database", "GEOIP", 8, 12};
inline const Note kGeosite{"geosite database", "GEOSITE", 8, 12};
inline const Note kLegacyDNS{"legacy DNS servers", "LEGACY_DNS_SERVERS", 12, 14};
inline const Note kLegacyFakeIP{"legacy DNS fakeip options", "LEGACY_DNS_FAKEIP_OPTIONS", 12, 14};
inline const Note kOutboundRuleItem{"outbound DNS rule item", "OUTBOUND_DNS_RULE_ITEM", 12, 14};
inline const Note kMissingResolver{"missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
                                   "MISSING_DOMAIN_RESOLVER", 12, 14};
inline const Note kDomainStrategy{"legacy domain strategy options", "LEGACY_DOMAIN_STRATEGY_OPTIONS", 12, 14};

class Reader {
 public:
  Reader(int minor, std::set<std::string> env) : minor_(minor), env_(std::move(env)) {}

  // What the release does on reading and building the profile (the check).
  Outcome read(const Json& doc) {
    out_ = Outcome{};
    if (!doc.is_object()) return refuse("json: cannot unmarshal into an object");
    for (auto it = doc.begin(); it != doc.end() && out_.ok(); ++it) {
      static const std::set<std::string> kTop = {"log",      "dns",       "ntp",   "certificate",  "endpoints",
                                                 "inbounds", "outbounds", "route", "experimental", "services"};
      if (!kTop.contains(it.key()) || (it.key() == "endpoints" && minor_ < 11) ||
          (it.key() == "certificate" && minor_ < 12) || (it.key() == "services" && minor_ < 12))
        return unknownField(it.key());
    }
    if (doc.contains("inbounds") && doc["inbounds"].is_array())
      for (const Json& in : doc["inbounds"]) readInbound(in);
    if (doc.contains("outbounds") && doc["outbounds"].is_array())
      for (const Json& ob : doc["outbounds"]) readOutbound(ob);
    if (doc.contains("dns") && out_.ok()) readDNS(doc["dns"]);
    if (doc.contains("route") && out_.ok()) readRoute(doc["route"]);
    if (out_.ok()) checkReferences(doc);
    if (out_.ok()) checkDomainResolver(doc);
    return out_;
  }

  // What a start adds: the rule sets the rules and TUN address sets name.
  Outcome start(const Json& doc) {
    Outcome o = read(doc);
    if (!o.ok()) return o;
    std::set<std::string> sets;
    if (doc.contains("route") && doc["route"].contains("rule_set"))
      for (const Json& rs : doc["route"]["rule_set"]) sets.insert(rs.value("tag", ""));
    auto need = [&](const Json& names, const std::string& where) -> bool {
      for (const std::string& n : listOf(names)) {
        if (!sets.contains(n)) {
          o.kind = Outcome::Kind::Fatal;
          o.reason = "start service: " + where + "rule-set not found: " + n;
          return false;
        }
      }
      return true;
    };
    for (const char* section : {"dns", "route"}) {
      if (!doc.contains(section) || !doc[section].contains("rules")) continue;
      for (const Json& r : doc[section]["rules"])
        if (r.contains("rule_set") && !need(r["rule_set"], "")) return o;
    }
    for (const Json& in : arrayOf(doc, "inbounds")) {
      if (in.value("type", "") != "tun") continue;
      if (in.contains("route_address_set") && !need(in["route_address_set"], "parse route_address_set: ")) return o;
      if (in.contains("route_exclude_address_set") &&
          !need(in["route_exclude_address_set"], "parse route_exclude_address_set: "))
        return o;
    }
    return o;
  }

 private:
  static std::vector<std::string> listOf(const Json& v) {
    std::vector<std::string> out;
    if (v.is_string()) out.push_back(v.get<std::string>());
    if (v.is_array())
      for (const Json& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  }
  static std::vector<Json> arrayOf(const Json& doc, const char* key) {
    if (!doc.contains(key) || !doc[key].is_array()) return {};
    return doc[key].get<std::vector<Json>>();
  }

  Outcome& refuse(const std::string& why) {
    if (out_.ok()) {
      out_.kind = Outcome::Kind::Refused;
      out_.reason = why;
    }
    return out_;
  }
  Outcome& unknownField(const std::string& key) { return refuse("json: unknown field \"" + key + "\""); }

  void report(const Note& n) {
    if (!out_.ok()) return;
    const std::string text = std::string(n.description) + " is deprecated in sing-box 1." +
                             std::to_string(n.deprecated) + ".0 and removed in sing-box 1." +
                             std::to_string(n.removed) + ".0";
    if (minor_ >= n.removed) {
      refuse(text);
      return;
    }
    if (minor_ < n.deprecated) return;
    if (n.removed - minor_ > 1 || env_.contains(std::string("ENABLE_DEPRECATED_") + n.env)) {
      out_.warnings.push_back(text);
      return;
    }
    out_.kind = Outcome::Kind::Fatal;
    out_.reason =
        std::string("to continuing using this feature, set environment variable ENABLE_DEPRECATED_") + n.env + "=true";
  }

  void onlyFields(const Json& obj, const std::set<std::string>& allowed) {
    if (!obj.is_object()) {
      refuse("json: cannot unmarshal into an object");
      return;
    }
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (!allowed.contains(it.key())) {
        unknownField(it.key());
        return;
      }
  }

  void readInbound(const Json& in) {
    if (!out_.ok()) return;
    std::set<std::string> f = {"type",
                               "tag",
                               "listen",
                               "listen_port",
                               "sniff",
                               "sniff_override_destination",
                               "sniff_timeout",
                               "domain_strategy",
                               "udp_disable_domain_unmapping",
                               "udp_timeout"};
    const std::string type = in.value("type", "");
    if (type == "tun") {
      f.insert({"interface_name",
                "mtu",
                "address",
                "auto_route",
                "strict_route",
                "route_address",
                "route_exclude_address",
                "route_address_set",
                "route_exclude_address_set",
                "stack",
                "gso",
                "auto_redirect",
                "endpoint_independent_nat",
                "include_interface",
                "exclude_interface",
                "inet4_address",
                "inet6_address",
                "inet4_route_address",
                "inet6_route_address",
                "inet4_route_exclude_address",
                "inet6_route_exclude_address",
                "platform"});
      onlyFields(in, f);
      for (const char* x : {"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
                            "inet4_route_exclude_address", "inet6_route_exclude_address"})
        if (in.contains(x)) {
          report(kTunAddressX);
          break;
        }
      if (in.value("gso", false)) report(kTunGSO);
      return;
    }
    if (type == "mixed" || type == "socks" || type == "http" || type == "direct") {
      f.insert({"users", "set_system_proxy", "network", "override_address", "override_port"});
      onlyFields(in, f);
      return;
    }
    refuse("unknown inbound type: " + type);
  }

  void readOutbound(const Json& ob) {
    if (!out_.ok()) return;
    const std::string type = ob.value("type", "");
    const std::set<std::string> dial = {"detour",          "bind_interface", "routing_mark", "connect_timeout",
                                        "domain_strategy", "fallback_delay", "tcp_fast_open"};
    std::set<std::string> f = {"type", "tag"};
    if (minor_ >= 12) f.insert("domain_resolver");
    auto withDial = [&] { f.insert(dial.begin(), dial.end()); };
    if (type == "dns") {
      report(kSpecialOutbounds);
      if (minor_ >= 13) {
        refuse(
            "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule actions instead");
        return;
      }
    } else if (type == "block") {
    } else if (type == "direct") {
      withDial();
      f.insert({"override_address", "override_port"});
      if (ob.contains("override_address") || ob.contains("override_port")) report(kDestinationOverride);
    } else if (type == "selector" || type == "urltest") {
      f.insert({"outbounds", "default", "interrupt_exist_connections", "url", "interval", "tolerance"});
    } else if (type == "wireguard") {
      report(kWireGuard);
      return;  // its own fields are not modelled
    } else if (type == "vless" || type == "vmess" || type == "trojan" || type == "shadowsocks" || type == "hysteria2" ||
               type == "tuic") {
      return;  // a proxy: its own fields are not modelled
    } else {
      refuse("unknown outbound type: " + type);
      return;
    }
    onlyFields(ob, f);
    if (minor_ >= 12 && ob.contains("domain_strategy") && ob["domain_strategy"] != "") report(kDomainStrategy);
  }

  void readDNS(const Json& dns) {
    std::set<std::string> f = {
        "servers",           "rules",           "final",  "strategy",     "disable_cache", "disable_expire",
        "independent_cache", "reverse_mapping", "fakeip", "client_subnet"};
    if (minor_ >= 12) f.insert("cache_capacity");
    onlyFields(dns, f);
    if (!out_.ok()) return;
    if (dns.contains("fakeip") && minor_ >= 12) report(kLegacyFakeIP);
    for (const Json& s : arrayOf(dns, "servers")) {
      if (!out_.ok()) return;
      const std::string type = s.is_object() ? s.value("type", "") : "";
      if (type.empty() || type == "legacy") {
        onlyFields(s, {"tag", "address", "address_resolver", "address_strategy", "address_fallback_delay", "strategy",
                       "detour", "client_subnet", "type"});
        if (s.contains("type") && minor_ < 12) unknownField("type");
        if (minor_ >= 12) report(kLegacyDNS);
        continue;
      }
      if (minor_ < 12) {
        unknownField("type");
        return;
      }
      static const std::map<std::string, std::set<std::string>> kTyped = {
          {"local", {}},
          {"udp", {"server", "server_port"}},
          {"tcp", {"server", "server_port"}},
          {"tls", {"server", "server_port", "tls"}},
          {"quic", {"server", "server_port", "tls"}},
          {"https", {"server", "server_port", "path", "headers", "method", "tls"}},
          {"h3", {"server", "server_port", "path", "headers", "method", "tls"}},
          {"dhcp", {"interface"}},
          {"fakeip", {"inet4_range", "inet6_range"}},
          {"hosts", {"path", "predefined"}},
      };
      auto it = kTyped.find(type);
      if (it == kTyped.end()) {
        refuse("unknown transport type: " + type);
        return;
      }
      std::set<std::string> allowed = it->second;
      allowed.insert({"type", "tag"});
      if (type != "fakeip" && type != "hosts") allowed.insert({"detour", "domain_resolver"});
      onlyFields(s, allowed);
    }
    std::set<std::string> tags;
    for (const Json& s : arrayOf(dns, "servers")) tags.insert(s.value("tag", ""));
    for (const Json& s : arrayOf(dns, "servers")) {
      const std::string resolver = s.value("address_resolver", "");
      if (!resolver.empty() && !tags.contains(resolver)) {
        refuse("parse dns server[" + s.value("tag", "") + "]: address resolver not found: " + resolver);
        return;
      }
    }
    if (std::string final = dns.value("final", ""); !final.empty() && !tags.contains(final)) {
      refuse("default dns server not found: " + final);
      return;
    }
    for (const Json& r : arrayOf(dns, "rules")) {
      if (!out_.ok()) return;
      if (r.contains("geosite")) report(kGeosite);
      if (r.contains("geoip") || r.contains("source_geoip")) report(kGeoIP);
      if (r.contains("outbound") && minor_ >= 12) report(kOutboundRuleItem);
      if (r.contains("action") && minor_ < 11) unknownField("action");
      if (r.contains("strategy") && minor_ < 12) unknownField("strategy");
    }
  }

  void readRoute(const Json& route) {
    std::set<std::string> f = {"rules",        "rule_set", "final",   "auto_detect_interface", "default_interface",
                               "default_mark", "geoip",    "geosite", "override_android_vpn"};
    if (minor_ >= 12) f.insert({"default_domain_resolver", "default_network_strategy"});
    onlyFields(route, f);
    for (const Json& r : arrayOf(route, "rules")) {
      if (!out_.ok()) return;
      if (r.contains("geosite")) report(kGeosite);
      if (r.contains("geoip") || r.contains("source_geoip")) report(kGeoIP);
      if (minor_ < 11) {
        if (r.contains("action"))
          unknownField("action");
        else if (!r.contains("outbound"))
          refuse("missing outbound field");
        else
          readRuleAction(r, "");  // a plain rule: an outbound and no options
        continue;
      }
      const std::string action = r.value("action", r.contains("outbound") ? "route" : "");
      static const std::set<std::string> kActions = {"route", "route-options", "reject", "hijack-dns",
                                                     "sniff", "resolve",       "direct", "bypass"};
      if (!kActions.contains(action)) {
        refuse("unknown rule action: " + action);
        return;
      }
      readRuleAction(r, action);
    }
  }

  // The options a routing rule's action takes: an option of another action
  // is an unknown field, a route-options action without one is refused.
  void readRuleAction(const Json& r, const std::string& action) {
    static const std::set<std::string> kRouteOptions = {
        "override_address", "override_port", "network_strategy", "fallback_delay", "udp_disable_domain_unmapping",
        "udp_connect",      "udp_timeout"};
    static const std::map<std::string, std::set<std::string>> kOwn = {
        {"reject", {"method", "no_drop"}},
        {"sniff", {"sniffer", "timeout"}},
        {"resolve", {"strategy", "server"}},
    };
    std::set<std::string> options;
    for (const auto& [a, own] : kOwn) options.insert(own.begin(), own.end());
    options.insert(kRouteOptions.begin(), kRouteOptions.end());
    options.insert("outbound");
    std::set<std::string> allowed;
    if (action == "route" || action == "route-options") allowed = kRouteOptions;
    if (action == "route" || action.empty()) allowed.insert("outbound");
    if (auto it = kOwn.find(action); it != kOwn.end()) allowed = it->second;
    bool any = false;
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (!options.contains(it.key())) continue;
      if (!allowed.contains(it.key())) {
        unknownField(it.key());
        return;
      }
      any = true;
    }
    if (action == "route-options" && !any) refuse("empty route option action");
  }

  // Every outbound a rule or group names exists (the router's start-up, also run by the check).
  void checkReferences(const Json& doc) {
    std::set<std::string> tags;
    for (const Json& ob : arrayOf(doc, "outbounds")) tags.insert(ob.value("tag", ""));
    for (const Json& ob : arrayOf(doc, "outbounds")) {
      if (!ob.contains("outbounds")) continue;
      for (const std::string& m : listOf(ob["outbounds"]))
        if (!tags.contains(m)) {
          refuse("initialize outbound[" + ob.value("tag", "") + "]: outbound not found: " + m);
          return;
        }
    }
    if (!doc.contains("route")) return;
    if (std::string final = doc["route"].value("final", ""); !final.empty() && !tags.contains(final)) {
      refuse("default outbound not found: " + final);
      return;
    }
    const Json rules = doc["route"].contains("rules") ? doc["route"]["rules"] : Json::array();
    for (size_t i = 0; i < rules.size(); ++i) {
      const Json& r = rules[i];
      if (r.contains("outbound") && !tags.contains(r.value("outbound", ""))) {
        refuse("outbound not found for rule[" + std::to_string(i) + "]: " + r.value("outbound", ""));
        return;
      }
    }
  }

  // Outbound servers given by name need to know which DNS server resolves them.
  void checkDomainResolver(const Json& doc) {
    if (minor_ < 12) return;
    if (doc.contains("route") && doc["route"].contains("default_domain_resolver")) {
      const std::string tag = doc["route"]["default_domain_resolver"].is_string()
                                  ? doc["route"]["default_domain_resolver"].get<std::string>()
                                  : doc["route"]["default_domain_resolver"].value("server", "");
      bool found = false;
      for (const Json& s : arrayOf(doc.value("dns", Json::object()), "servers")) found |= s.value("tag", "") == tag;
      if (!found) refuse("default domain resolver not found: " + tag);
      return;
    }
    const size_t servers = doc.contains("dns") ? arrayOf(doc["dns"], "servers").size() : 0;
    if (servers < 2) return;
    for (const Json& ob : arrayOf(doc, "outbounds")) {
      const std::string server = ob.value("server", "");
      const bool name = !server.empty() && std::any_of(server.begin(), server.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      }) && server.find(':') == std::string::npos;
      if (name && !ob.contains("domain_resolver")) {
        report(kMissingResolver);
        return;
      }
    }
  }

  int minor_;
  std::set<std::string> env_;
  Outcome out_;
};

// What the routing table does with traffic arriving on the TUN inbound.
struct Traffic {
  bool dnsQuery = false;   // a DNS query (UDP to port 53 of a public resolver)
  std::string domain;      // a connection's TLS server name, "" for none
  bool privateIP = false;  // the destination is a private address
};

// "dns" when the query reaches the core's DNS (hijack-dns or a dns
// outbound), "reject", else "outbound:<tag>".
inline std::string route(const Json& doc, int minor, const std::string& mode, const Traffic& t) {
  std::string tunTag;
  bool sniffed = false;
  for (const Json& in : doc.value("inbounds", Json::array())) {
    if (in.value("type", "") != "tun") continue;
    tunTag = in.value("tag", "");
    // The inbound's own sniff is read up to 1.13, where it does nothing.
    if (minor < 13 && in.value("sniff", false)) sniffed = true;
  }
  std::map<std::string, std::string> types;
  for (const Json& ob : doc.value("outbounds", Json::array())) types[ob.value("tag", "")] = ob.value("type", "");
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const Json rules = doc.contains("route") ? doc["route"].value("rules", Json::array()) : Json::array();
  for (const Json& r : rules) {
    bool match = true;
    if (r.contains("protocol")) match &= sniffed && t.dnsQuery && r["protocol"] == "dns";
    if (r.contains("ip_is_private")) match &= r["ip_is_private"] == t.privateIP;
    if (r.contains("clash_mode")) match &= lower(r.value("clash_mode", "")) == lower(mode);
    if (r.contains("inbound")) {
      bool in = false;
      for (const Json& tag : r["inbound"].is_array() ? r["inbound"] : Json::array({r["inbound"]})) in |= tag == tunTag;
      match &= in;
    }
    if (r.contains("domain_suffix")) {
      bool hit = false;
      const std::string d = sniffed ? t.domain : "";
      for (const Json& s : r["domain_suffix"]) {
        std::string suf = s.get<std::string>();
        if (!suf.starts_with('.')) suf = "." + suf;
        hit |= !d.empty() && ("." + d).ends_with(suf);
      }
      match &= hit;
    }
    if (r.contains("rule_set") || r.contains("geoip") || r.contains("geosite")) match = false;
    if (!match) continue;
    const std::string action = r.value("action", "route");
    if (action == "sniff") {
      sniffed = true;
      continue;
    }
    if (action == "resolve" || action == "route-options") continue;
    if (action == "hijack-dns") return "dns";
    if (action == "reject") return "reject";
    const std::string out = r.value("outbound", "");
    if (types[out] == "dns") return "dns";
    return "outbound:" + out;
  }
  std::string final = doc.contains("route") ? doc["route"].value("final", "") : "";
  if (final.empty() && !doc.value("outbounds", Json::array()).empty()) final = doc["outbounds"][0].value("tag", "");
  if (types[final] == "dns") return "dns";
  return "outbound:" + final;
}

// What a connection arriving on the inbound at `index` gets before it is
// routed: sniffing (with its timeout and whether the destination becomes
// the sniffed domain), a domain strategy, UDP domain unmapping and the UDP
// timeout. The inbound's own fields take effect up to 1.12 (1.13 reads and
// ignores them), then the option rules the connection meets before a
// routing decision, from 1.11 on. Rules with match items other than
// `inbound` are taken not to match.
struct Connection {
  bool sniffed = false;
  std::string sniffTimeout;  // "" for the default
  bool overrideDestination = false;
  std::string domainStrategy;
  bool udpDomainUnmappingDisabled = false;
  std::string udpTimeout;
  bool operator==(const Connection&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Connection& c) {
  return os << "{sniffed " << c.sniffed << " timeout '" << c.sniffTimeout << "' override " << c.overrideDestination
            << " strategy '" << c.domainStrategy << "' unmapping-off " << c.udpDomainUnmappingDisabled
            << " udp_timeout '" << c.udpTimeout << "'}";
}

inline Connection connection(const Json& doc, int minor, size_t index) {
  Connection c;
  const Json inbounds = doc.value("inbounds", Json::array());
  if (index >= inbounds.size()) return c;
  const Json& in = inbounds[index];
  const std::string tag = in.value("tag", "");
  c.udpTimeout = in.value("udp_timeout", "");
  if (minor < 13) {
    if (in.value("sniff", false)) {
      c.sniffed = true;
      c.sniffTimeout = in.value("sniff_timeout", "");
      c.overrideDestination = in.value("sniff_override_destination", false);
    }
    c.domainStrategy = in.value("domain_strategy", "");
    c.udpDomainUnmappingDisabled = in.value("udp_disable_domain_unmapping", false);
  }
  if (minor < 11 || !doc.contains("route")) return c;
  for (const Json& r : doc["route"].value("rules", Json::array())) {
    bool match = true;
    for (auto it = r.begin(); it != r.end(); ++it) {
      static const std::set<std::string> kNotItems = {
          "action",      "outbound",    "method",           "no_drop",          "sniffer",
          "timeout",     "strategy",    "server",           "override_address", "override_port",
          "udp_timeout", "udp_connect", "network_strategy", "fallback_delay",   "udp_disable_domain_unmapping",
          "invert"};
      if (kNotItems.contains(it.key())) continue;
      if (it.key() != "inbound") {
        match = false;
        continue;
      }
      bool named = false;
      for (const Json& t : it.value().is_array() ? it.value() : Json::array({it.value()})) named |= t == tag;
      match &= named;
    }
    if (!match) continue;
    const std::string action = r.value("action", "route");
    if (action == "sniff") {
      if (!c.sniffed) {
        c.sniffed = true;
        c.sniffTimeout = r.value("timeout", "");
      }
    } else if (action == "resolve") {
      c.domainStrategy = r.value("strategy", "");
    } else if (action == "route-options" || action == "route") {
      if (r.value("udp_disable_domain_unmapping", false)) c.udpDomainUnmappingDisabled = true;
      if (r.contains("udp_timeout")) c.udpTimeout = r.value("udp_timeout", "");
    }
    if (action != "sniff" && action != "resolve" && action != "route-options") break;
  }
  return c;
}

// Where the DNS sends a query for `domain` and with what: the server (""
// for a predefined answer or none), the domain strategy and the client
// subnet. A rule matches on its domain_suffix items, or on nothing when it
// has no match item; a rule naming a server that does not exist is passed
// over (the core logs "transport not found"). The rule's own options come
// first, then a legacy server's own, then the dns section's.
struct DNSQuery {
  std::string server;
  std::string strategy;
  std::string clientSubnet;
  bool operator==(const DNSQuery&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DNSQuery& q) {
  return os << "{server '" << q.server << "' strategy '" << q.strategy << "' client_subnet '" << q.clientSubnet << "'}";
}

inline DNSQuery dnsQueryFor(const Json& doc, const std::string& domain) {
  DNSQuery q;
  const Json dns = doc.value("dns", Json::object());
  std::map<std::string, Json> servers;
  std::string first;
  for (const Json& s : dns.value("servers", Json::array())) {
    if (servers.empty()) first = s.value("tag", "");
    servers[s.value("tag", "")] = s;
  }
  auto answer = [&](const std::string& tag, const Json& rule) {
    q.server = tag;
    const Json& s = servers[tag];
    const bool legacy = s.value("type", "legacy") == "legacy";
    for (auto [field, out] : {std::pair{"strategy", &q.strategy}, std::pair{"client_subnet", &q.clientSubnet}}) {
      *out = rule.value(field, "");
      if (out->empty() && legacy) *out = s.value(field, "");
      if (out->empty()) *out = dns.value(field, "");
    }
    return q;
  };
  static const std::set<std::string> kNotItems = {"action", "server",        "strategy",   "client_subnet",
                                                  "rcode",  "disable_cache", "rewrite_ttl"};
  for (const Json& r : dns.value("rules", Json::array())) {
    bool match = true;
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (kNotItems.contains(it.key())) continue;
      if (it.key() != "domain_suffix") {
        match = false;
        continue;
      }
      bool hit = false;
      for (const Json& suf : it.value()) {
        std::string x = suf.get<std::string>();
        if (!x.starts_with('.')) x = "." + x;
        hit |= ("." + domain).ends_with(x);
      }
      match &= hit;
    }
    if (!match) continue;
    const std::string action = r.value("action", "route");
    if (action == "predefined" || action == "reject") return q;
    if (action != "route") continue;
    const std::string tag = r.value("server", "");
    if (!servers.contains(tag)) continue;
    const Json& s = servers[tag];
    // A legacy rcode:// server answers the query itself.
    if (s.value("address", "").starts_with("rcode://")) return q;
    return answer(tag, r);
  }
  const std::string final = dns.value("final", first);
  if (!servers.contains(final)) return q;
  return answer(final, Json::object());
}

// The clash API's mode list: default_mode, then the rules' clash_mode values.
inline std::vector<std::string> modeList(const Json& doc) {
  std::vector<std::string> modes;
  std::string def = "Rule";
  if (doc.contains("experimental") && doc["experimental"].contains("clash_api"))
    def = doc["experimental"]["clash_api"].value("default_mode", "Rule");
  modes.push_back(def);
  for (const char* section : {"route", "dns"}) {
    if (!doc.contains(section) || !doc[section].contains("rules")) continue;
    for (const Json& r : doc[section]["rules"]) {
      std::string m = r.value("clash_mode", "");
      if (m.empty()) continue;
      bool seen = false;
      for (const std::string& have : modes) {
        std::string a = have, b = m;
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        seen |= a == b;
      }
      if (!seen) modes.push_back(m);
    }
  }
  return modes;
}

}  // namespace kvtest::singbox
