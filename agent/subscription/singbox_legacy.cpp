#include "subscription/singbox_legacy.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "subscription/singbox_members.h"

namespace kv {
namespace {

using Node = JSONView::Node;
using Type = JSONView::Type;

constexpr std::array<std::string_view, 3> kPlainResolvers = {"1.1.1.1", "8.8.8.8", "77.88.8.8"};

std::string stringMember(const JSONView& doc, Node obj, std::string_view name) {
  auto v = memberNamed(doc, obj, name, Type::String);
  return v ? doc.string(*v) : std::string();
}

// Every member of obj goes: the object is written anew from `fresh`.
void replaceObject(const JSONView& doc, JSONEdits& edits, Node obj, const Json& fresh) {
  auto& e = edits.object(obj);
  doc.forEachMember(obj, [&](Node k, Node) { e.removed.push_back(doc.string(k)); });
  for (auto it = fresh.begin(); it != fresh.end(); ++it) e.set.emplace_back(it.key(), it.value());
}

std::optional<std::string_view> plainResolverIn(std::string_view address) {
  for (std::string_view plain : kPlainResolvers) {
    if (address.find(plain) != std::string_view::npos) return plain;
  }
  return std::nullopt;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port is 0 when absent or unreadable.
std::pair<std::string, int> splitHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), 0};
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = hp.substr(close + 2);
  } else if (std::count(hp.begin(), hp.end(), ':') == 1) {
    size_t colon = hp.find(':');
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) return {std::string(host), 0};
    p = p * 10 + (c - '0');
  }
  return {std::string(host), p > 65535 ? 0 : p};
}

// The rcode names of the predefined DNS answer, by the legacy rcode:// host.
std::optional<std::string_view> rcodeName(std::string_view host) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"success", "NOERROR"},     {"format_error", "FORMERR"},   {"server_failure", "SERVFAIL"},
      {"name_error", "NXDOMAIN"}, {"not_implemented", "NOTIMP"}, {"refused", "REFUSED"}};
  auto it = kNames.find(host);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// A legacy server's own strategy and client subnet, by name.
using LegacyOptions = std::vector<std::pair<std::string, std::string>>;

struct LegacyServer {
  std::optional<Json> typed;         // the typed form, when the address converts
  std::optional<std::string> rcode;  // an rcode:// server: the answer it stands for
};

// The typed form of a legacy server, as the typed-server releases read the
// address: the scheme gives the type, the default port and path are left out.
LegacyServer typedServer(const JSONView& doc, Node server, std::string address, const Json& fakeipRanges) {
  LegacyServer out;
  std::string scheme, rest = address;
  if (size_t at = address.find("://"); at != std::string::npos) {
    scheme = address.substr(0, at);
    rest = address.substr(at + 3);
  } else if (address == "local" || address == "fakeip") {
    scheme = address;
    rest.clear();
  } else {
    scheme = "udp";
  }
  std::string path;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash);
    rest.resize(slash);
  }
  auto [host, port] = splitHostPort(rest);
  if (scheme == "rcode") {
    if (auto name = rcodeName(host)) out.rcode = std::string(*name);
    return out;
  }
  Json t = Json::object();
  t["type"] = scheme;
  int defaultPort = 0;
  if (scheme == "udp" || scheme == "tcp") {
    defaultPort = 53;
  } else if (scheme == "tls" || scheme == "quic") {
    defaultPort = 853;
  } else if (scheme == "https" || scheme == "h3") {
    defaultPort = 443;
    if (!path.empty() && path != "/dns-query") t["path"] = path;
  } else if (scheme == "dhcp") {
    if (!host.empty() && host != "auto") t["interface"] = host;
  } else if (scheme == "fakeip") {
    for (auto it = fakeipRanges.begin(); it != fakeipRanges.end(); ++it) t[it.key()] = it.value();
  } else if (scheme != "local") {
    return out;  // a scheme the release does not convert either: left for the core to refuse
  }
  if (defaultPort != 0) {
    if (host.empty()) return out;
    t["server"] = host;
    if (port != 0 && port != defaultPort) t["server_port"] = port;
  }
  if (std::string tag = stringMember(doc, server, "tag"); !tag.empty()) t["tag"] = tag;
  if (std::string detour = stringMember(doc, server, "detour"); !detour.empty() && scheme != "fakeip")
    t["detour"] = detour;
  if (std::string resolver = stringMember(doc, server, "address_resolver"); !resolver.empty() && defaultPort != 0) {
    std::string strategy = stringMember(doc, server, "address_strategy");
    if (strategy.empty()) {
      t["domain_resolver"] = resolver;
    } else {
      t["domain_resolver"] = Json{{"server", resolver}, {"strategy", strategy}};
    }
  }
  out.typed = std::move(t);
  return out;
}

// The legacy form of a typed server, for releases before the typed form:
// the type becomes the address's scheme. Hosts servers have no legacy form.
std::optional<Json> legacyServer(const JSONView& doc, Node server, const std::string& type, Json& fakeip) {
  const std::string host = stringMember(doc, server, "server");
  auto port = memberNamed(doc, server, "server_port", Type::Number);
  auto hostPort = [&](int defaultPort) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    long long p = port ? doc.integer(*port).value_or(0) : 0;
    if (p != 0 && p != defaultPort) h += ":" + std::to_string(p);
    return h;
  };
  Json l = Json::object();
  if (type == "local") {
    l["address"] = "local";
  } else if (type == "fakeip") {
    l["address"] = "fakeip";
    fakeip["enabled"] = true;
    for (std::string_view r : {"inet4_range", "inet6_range"}) {
      if (auto v = memberNamed(doc, server, r, Type::String)) fakeip[std::string(r)] = doc.string(*v);
    }
  } else if (type == "dhcp") {
    std::string iface = stringMember(doc, server, "interface");
    l["address"] = "dhcp://" + (iface.empty() ? std::string("auto") : iface);
  } else if (host.empty()) {
    return std::nullopt;
  } else if (type == "udp") {
    l["address"] = hostPort(53);
  } else if (type == "tcp") {
    l["address"] = "tcp://" + hostPort(53);
  } else if (type == "tls" || type == "quic") {
    l["address"] = type + "://" + hostPort(853);
  } else if (type == "https" || type == "h3") {
    std::string path = stringMember(doc, server, "path");
    l["address"] = type + "://" + hostPort(443) + (path.empty() ? std::string("/dns-query") : path);
  } else {
    return std::nullopt;
  }
  if (std::string tag = stringMember(doc, server, "tag"); !tag.empty()) l["tag"] = tag;
  if (std::string detour = stringMember(doc, server, "detour"); !detour.empty()) l["detour"] = detour;
  for (JSONView::Node r : membersNamed(doc, server, "domain_resolver")) {
    if (doc.type(r) == Type::String) l["address_resolver"] = doc.string(r);
    if (doc.type(r) == Type::Object) {
      if (std::string rs = stringMember(doc, r, "server"); !rs.empty()) l["address_resolver"] = rs;
      if (std::string st = stringMember(doc, r, "strategy"); !st.empty()) l["address_strategy"] = st;
    }
  }
  return l;
}

// The legacy rcode:// host of a predefined answer's rcode name.
std::optional<std::string_view> rcodeHost(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kHosts = {
      {"NOERROR", "success"},     {"FORMERR", "format_error"},   {"SERVFAIL", "server_failure"},
      {"NXDOMAIN", "name_error"}, {"NOTIMP", "not_implemented"}, {"REFUSED", "refused"}};
  auto it = kHosts.find(name);
  if (it == kHosts.end()) return std::nullopt;
  return it->second;
}

// DNS rules for releases before the typed form: a predefined answer of an
// rcode alone is an rcode:// server the rule names (one per rcode), any
// other goes; before rule actions no action member at all (a route rule is
// a plain one), and no strategy of its own. A rule or the final naming a
// server that went goes too: the core would log every query it routes
// there and answer none.
void patchOlderDNSRules(const JSONView& doc, JSONEdits& edits, Node dns, const SingboxDialect& dialect,
                        const std::set<std::string>& goneServers, std::set<std::string>& tags,
                        std::vector<Json>& addedServers) {
  if (auto final = memberNamed(doc, dns, "final", Type::String); final && goneServers.contains(doc.string(*final)))
    edits.object(dns).removed.emplace_back("final");
  auto rules = memberNamed(doc, dns, "rules", Type::Array);
  if (!rules) return;
  std::map<std::string, std::string> rcodeServers;  // rcode name -> tag of its server
  doc.forEachElement(*rules, [&](Node r) {
    if (doc.type(r) != Type::Object) return;
    if (goneServers.contains(stringMember(doc, r, "server"))) {
      edits.dropped.insert(r);
      return;
    }
    // A rule's own strategy came with the typed servers.
    if (!keysNamed(doc, r, "strategy").empty()) edits.object(r).removed.emplace_back("strategy");
    auto action = memberNamed(doc, r, "action", Type::String);
    if (!action) return;
    const std::string a = doc.string(*action);
    if (a == "predefined") {
      const std::string rcode = stringMember(doc, r, "rcode");
      auto host = rcodeHost(rcode.empty() ? "NOERROR" : rcode);
      const bool rcodeOnly =
          keysNamed(doc, r, "answer").empty() && keysNamed(doc, r, "ns").empty() && keysNamed(doc, r, "extra").empty();
      if (!host || !rcodeOnly) {
        edits.dropped.insert(r);
        return;
      }
      auto [it, fresh] = rcodeServers.emplace(std::string(*host), "");
      if (fresh) {
        for (int n = 0;; ++n) {
          it->second = "kv-rcode-" + std::string(*host) + (n == 0 ? "" : "-" + std::to_string(n));
          if (!tags.contains(it->second)) break;
        }
        tags.insert(it->second);
        addedServers.push_back(Json{{"tag", it->second}, {"address", "rcode://" + std::string(*host)}});
      }
      auto& e = edits.object(r);
      e.removed.emplace_back("action");
      e.removed.emplace_back("rcode");
      e.set.emplace_back("server", it->second);
      if (dialect.ruleActions) e.set.emplace_back("action", "route");
    } else if (!dialect.ruleActions && a != "route") {
      edits.dropped.insert(r);
    } else if (!dialect.ruleActions) {
      edits.object(r).removed.emplace_back("action");
    }
  });
}

bool isGroup(const JSONView& doc, Node ob) {
  auto t = memberNamed(doc, ob, "type", Type::String);
  return t && (doc.stringIs(*t, "selector") || doc.stringIs(*t, "urltest"));
}

}  // namespace

OutboundPlan patchOutbounds(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect) {
  OutboundPlan plan;
  auto outbounds = memberNamed(doc, 0, "outbounds", Type::Array);
  std::set<std::string> tags;
  std::set<std::string>& dnsTags = plan.dropped;
  std::optional<std::string> direct;
  std::vector<std::string> selectors;
  if (outbounds) {
    doc.forEachElement(*outbounds, [&](Node ob) {
      if (doc.type(ob) != Type::Object) return;
      const std::string type = stringMember(doc, ob, "type");
      const std::string tag = stringMember(doc, ob, "tag");
      tags.insert(tag);
      // Where servers are still given by address, outbounds name no resolver.
      if (!dialect.typedDNSServers && !keysNamed(doc, ob, "domain_resolver").empty())
        edits.object(ob).removed.emplace_back("domain_resolver");
      if (type == "dns" && dialect.ruleActions) {
        dnsTags.insert(tag);
        edits.dropped.insert(ob);
      }
      if (type == "direct" && !direct) direct = tag;
      if (type == "selector") selectors.push_back(tag);
    });
    // The groups lose the dropped outbounds: a member that does not exist stops the core.
    if (!dnsTags.empty()) {
      doc.forEachElement(*outbounds, [&](Node ob) {
        if (doc.type(ob) != Type::Object || !isGroup(doc, ob)) return;
        if (auto def = memberNamed(doc, ob, "default", Type::String); def && dnsTags.contains(doc.string(*def)))
          edits.object(ob).removed.emplace_back("default");
        auto members = memberNamed(doc, ob, "outbounds", Type::Array);
        if (!members) return;
        Json kept = Json::array();
        bool changed = false;
        doc.forEachElement(*members, [&](Node m) {
          if (doc.type(m) == Type::String && dnsTags.contains(doc.string(m))) {
            changed = true;
          } else {
            kept.push_back(Json::parse(doc.toJSON(m).dump()));
          }
        });
        if (changed) edits.object(ob).set.emplace_back("outbounds", std::move(kept));
      });
    }
  }
  std::vector<Json> added;
  if (dialect.dnsOutbound && !tags.contains("dns-out")) added.push_back(Json{{"type", "dns"}, {"tag", "dns-out"}});
  if (direct) {
    plan.directTag = *direct;
  } else {
    plan.directTag = tags.contains("direct") ? "kv-direct" : "direct";
    added.push_back(Json{{"type", "direct"}, {"tag", plan.directTag}});
  }
  if (!added.empty()) {
    if (outbounds) {
      for (Json& a : added) edits.appended[*outbounds].push_back(std::move(a));
    } else {
      edits.object(0).set.emplace_back("outbounds", Json(added));
    }
  }
  // The group the panel steers (the controller's main group): a selector
  // named for the service, else the first selector by name.
  std::sort(selectors.begin(), selectors.end());
  for (const std::string& s : selectors) {
    if (s.find("KELVANOR") != std::string::npos) {
      plan.mainGroup = s;
      break;
    }
    if (!plan.mainGroup && s != "GLOBAL" && !s.empty()) plan.mainGroup = s;
  }
  return plan;
}

std::optional<std::string> patchDNSServers(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect) {
  auto dns = memberNamed(doc, 0, "dns", Type::Object);
  if (!dns) return std::nullopt;
  auto servers = memberNamed(doc, *dns, "servers", Type::Array);
  Json fakeipRanges = Json::object();
  if (auto fakeip = memberNamed(doc, *dns, "fakeip", Type::Object); fakeip && dialect.typedDNSServers) {
    for (std::string_view r : {"inet4_range", "inet6_range"}) {
      if (auto v = memberNamed(doc, *fakeip, r, Type::String)) fakeipRanges[std::string(r)] = doc.string(*v);
    }
  }
  if (dialect.typedDNSServers && !keysNamed(doc, *dns, "fakeip").empty())
    edits.object(*dns).removed.emplace_back("fakeip");

  Json fakeipLegacy = Json::object();         // dns.fakeip for a typed fakeip server, before the typed form
  std::map<std::string, std::string> rcodes;  // tag of an rcode:// server -> its answer
  std::vector<std::string> usable;            // tags a resolver of outbound names may be
  std::set<std::string> tags;                 // of every server
  std::set<std::string> noLegacyForm;         // typed servers without a legacy form
  std::map<std::string, LegacyOptions> options;
  std::string firstTag;
  size_t kept = 0;
  if (servers) {
    doc.forEachElement(*servers, [&](Node s) {
      if (doc.type(s) != Type::Object) return;
      const std::string type = stringMember(doc, s, "type");
      const std::string tag = stringMember(doc, s, "tag");
      if (tags.empty()) firstTag = tag;
      tags.insert(tag);
      Json scratch = Json::object();
      if (!type.empty() && type != "legacy" && !dialect.typedDNSServers && !legacyServer(doc, s, type, scratch))
        noLegacyForm.insert(tag);
    });
    doc.forEachElement(*servers, [&](Node s) {
      if (doc.type(s) != Type::Object) return;
      const std::string type = stringMember(doc, s, "type");
      const std::string tag = stringMember(doc, s, "tag");
      if (!type.empty() && type != "legacy" && !dialect.typedDNSServers) {
        std::optional<Json> legacy = legacyServer(doc, s, type, fakeipLegacy);
        if (!legacy) {
          edits.dropped.insert(s);
          return;
        }
        if (legacy->contains("address_resolver") &&
            noLegacyForm.contains((*legacy)["address_resolver"].get<std::string>())) {
          legacy->erase("address_resolver");
          legacy->erase("address_strategy");
        }
        ++kept;
        if (auto plain = plainResolverIn((*legacy)["address"].get<std::string>()); plain && type != "local")
          (*legacy)["address"] = std::string(*plain);
        replaceObject(doc, edits, s, *legacy);
        return;
      }
      if (type == "legacy") edits.object(s).removed.emplace_back("type");
      if (!type.empty() && type != "legacy") {
        ++kept;
        const std::string server = stringMember(doc, s, "server");
        static const std::set<std::string> kRemote = {"udp", "tcp", "tls", "https", "quic", "h3"};
        if (auto plain = plainResolverIn(server); plain && kRemote.contains(type)) {
          auto& e = edits.object(s);
          e.set.emplace_back("type", "udp");
          e.set.emplace_back("server", std::string(*plain));
          for (const char* gone : {"server_port", "path", "tls", "headers", "method"}) e.removed.emplace_back(gone);
        }
        if (type != "fakeip" && keysNamed(doc, s, "detour").empty()) usable.push_back(tag);
        return;
      }
      auto addr = memberNamed(doc, s, "address", Type::String);
      if (!addr) return;
      std::string address = doc.string(*addr);
      const auto plain = plainResolverIn(address);
      if (plain) address = std::string(*plain);
      if (!dialect.typedDNSServers) {
        ++kept;
        if (plain) edits.object(s).set.emplace_back("address", address);
        return;
      }
      LegacyServer converted = typedServer(doc, s, address, fakeipRanges);
      if (converted.rcode) {
        rcodes[tag] = *converted.rcode;
        edits.dropped.insert(s);
        return;
      }
      ++kept;
      if (!converted.typed) return;
      // The typed form has no strategy or client subnet of its own: the
      // rules that route to the server carry them.
      for (const char* name : {"strategy", "client_subnet"}) {
        auto v = memberNamed(doc, s, name, Type::String);
        if (v && !doc.stringIs(*v, "")) options[tag].emplace_back(name, doc.string(*v));
      }
      replaceObject(doc, edits, s, *converted.typed);
      const std::string& t = (*converted.typed)["type"].get_ref<const std::string&>();
      if (t != "fakeip" && !converted.typed->contains("detour")) usable.push_back(tag);
    });
  }
  if (!dialect.typedDNSServers) {
    if (!fakeipLegacy.empty()) edits.object(*dns).set.emplace_back("fakeip", std::move(fakeipLegacy));
    std::vector<Json> added;
    patchOlderDNSRules(doc, edits, *dns, dialect, noLegacyForm, tags, added);
    if (!added.empty()) {
      if (servers) {
        for (Json& a : added) edits.appended[*servers].push_back(std::move(a));
      } else {
        edits.object(*dns).set.emplace_back("servers", Json(added));
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> resolver;
  if (auto rules = memberNamed(doc, *dns, "rules", Type::Array)) {
    doc.forEachElement(*rules, [&](Node r) {
      if (doc.type(r) != Type::Object) return;
      if (!keysNamed(doc, r, "outbound").empty()) {
        // "resolve the outbounds' server names with this server": the
        // default domain resolver says that now.
        std::string server = stringMember(doc, r, "server");
        if (!resolver && !server.empty() && !rcodes.contains(server)) resolver = server;
        edits.dropped.insert(r);
        return;
      }
      std::string server = stringMember(doc, r, "server");
      if (auto it = rcodes.find(server); it != rcodes.end()) {
        auto& e = edits.object(r);
        e.removed.emplace_back("server");
        e.set.emplace_back("action", "predefined");
        e.set.emplace_back("rcode", it->second);
      }
      const std::string action = stringMember(doc, r, "action");
      if (auto it = options.find(server); it != options.end() && (action.empty() || action == "route")) {
        for (const auto& [name, value] : it->second) {
          if (keysNamed(doc, r, name).empty()) edits.object(r).set.emplace_back(name, value);
        }
      }
    });
  }
  // What falls through the rules goes to the final server (the first when
  // none is named); its options go into a last rule that matches anything.
  std::string finalServer = firstTag;
  if (auto f = memberNamed(doc, *dns, "final", Type::String); f && !doc.stringIs(*f, "")) finalServer = doc.string(*f);
  if (auto it = options.find(finalServer); it != options.end()) {
    Json last = Json{{"action", "route"}, {"server", finalServer}};
    for (const auto& [name, value] : it->second) last[name] = value;
    if (auto rules = memberNamed(doc, *dns, "rules", Type::Array)) {
      edits.appended[*rules].push_back(std::move(last));
    } else {
      edits.object(*dns).set.emplace_back("rules", Json::array({std::move(last)}));
    }
  }
  if (auto final = memberNamed(doc, *dns, "final", Type::String); final && rcodes.contains(doc.string(*final)))
    edits.object(*dns).removed.emplace_back("final");
  // With two servers or more the release wants to be told which one
  // resolves the outbounds' server names; one without a detour of its own
  // cannot loop through the tunnel it resolves for.
  if (!resolver && kept >= 2 && !usable.empty() && !usable.front().empty()) resolver = usable.front();
  return resolver;
}

}  // namespace kv
