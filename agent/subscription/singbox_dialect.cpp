/*
 * Keeps the table of sing-box dialects and answers three questions with it: which row a release
 * reads, which ENABLE_DEPRECATED variables a profile needs on that row, and whether a patched
 * profile already has that row's forms. Profiles are read with JSONView from node 0, the root. The
 * small helpers find outbounds, types and members, and both profileUses and singboxProfileFits are
 * built on them.
 */
#include "subscription/singbox_dialect.h"

#include <array>

#include "core/json_view.h"
#include "subscription/singbox_members.h"

namespace kv {
namespace {

// A feature scheduled for removal in the next minor release is fatal
// without its variable; one removed is refused whatever is set, so a row
// lists a switch only while the release still takes the feature.
const std::array<SingboxDialect, 4> kDialects = {{
    {10, false, true, false, true, {}},
    {11, true, false, false, true, {{SingboxLegacy::GeoDatabase, "GEOIP"}, {SingboxLegacy::GeoDatabase, "GEOSITE"}}},
    {12,
     true,
     false,
     true,
     true,
     {{SingboxLegacy::WireGuardOutbound, "WIREGUARD_OUTBOUND"},
      {SingboxLegacy::DestinationOverride, "DESTINATION_OVERRIDE_FIELDS"}}},
    {13, true, false, true, false, {{SingboxLegacy::DomainStrategy, "LEGACY_DOMAIN_STRATEGY_OPTIONS"}}},
}};

using Type = JSONView::Type;

// True when any object element of the top-level "outbounds" array satisfies `pred`. Elements that
// are not objects are skipped, and a missing or non-array "outbounds" gives false.
bool anyOutbound(const JSONView& doc, const auto& pred) {
  auto outbounds = memberNamed(doc, 0, "outbounds", Type::Array);
  if (!outbounds) return false;
  bool hit = false;
  doc.forEachElement(*outbounds, [&](JSONView::Node ob) {
    if (doc.type(ob) == Type::Object && pred(ob)) hit = true;
  });
  return hit;
}

// A missing or non-string "type" member never matches.
bool typeIs(const JSONView& doc, JSONView::Node obj, std::string_view type) {
  auto t = memberNamed(doc, obj, "type", Type::String);
  return t && doc.stringIs(*t, type);
}

// Only the key's presence counts; its value may be of any type.
bool hasMember(const JSONView& doc, JSONView::Node obj, std::string_view name) {
  return !keysNamed(doc, obj, name).empty();
}

// geoip, source_geoip or geosite in a rule of dns.rules or route.rules
// (the patch replaces the routing rules, but a profile read before the
// patch counts as well).
bool usesGeoDatabase(const JSONView& doc, std::string_view item) {
  // Only "GEOIP" (geoip or source_geoip) and "GEOSITE" (geosite) match rule members; any other
  // item finds nothing.
  for (std::string_view section : {"dns", "route"}) {
    auto sec = memberNamed(doc, 0, section, Type::Object);
    if (!sec) continue;
    auto rules = memberNamed(doc, *sec, "rules", Type::Array);
    if (!rules) continue;
    bool hit = false;
    doc.forEachElement(*rules, [&](JSONView::Node r) {
      if (doc.type(r) != Type::Object) return;
      if (item == "GEOIP" && (hasMember(doc, r, "geoip") || hasMember(doc, r, "source_geoip"))) hit = true;
      if (item == "GEOSITE" && hasMember(doc, r, "geosite")) hit = true;
    });
    if (hit) return true;
  }
  return false;
}

// DomainStrategy counts only a non-empty string value; an empty one is taken as unset.
bool profileUses(const JSONView& doc, const SingboxSwitch& sw) {
  switch (sw.feature) {
    case SingboxLegacy::GeoDatabase:
      return usesGeoDatabase(doc, sw.env);
    case SingboxLegacy::WireGuardOutbound:
      return anyOutbound(doc, [&](JSONView::Node ob) { return typeIs(doc, ob, "wireguard"); });
    case SingboxLegacy::DestinationOverride:
      return anyOutbound(doc, [&](JSONView::Node ob) {
        return typeIs(doc, ob, "direct") &&
               (hasMember(doc, ob, "override_address") || hasMember(doc, ob, "override_port"));
      });
    case SingboxLegacy::DomainStrategy:
      return anyOutbound(doc, [&](JSONView::Node ob) {
        auto ds = memberNamed(doc, ob, "domain_strategy", Type::String);
        return ds && !doc.stringIs(*ds, "");
      });
  }
  return false;
}

}  // namespace

std::span<const SingboxDialect> singboxDialects() { return kDialects; }

const SingboxDialect& newestSingboxDialect() { return kDialects.back(); }

// Worked cases: 1.9 fails because 9 is below the oldest minor, 10. 1.12 gets row 12, 1.15 gets row
// 13, and 2.0 gets the newest row.
Result<const SingboxDialect*> singboxDialectFor(int major, int minor, std::string_view shown) {
  const SingboxDialect& oldest = kDialects.front();
  if (major < 1 || (major == 1 && minor < oldest.minor)) {
    return fail("sing-box " + std::string(shown) + " слишком старый: поддерживается sing-box 1." +
                std::to_string(oldest.minor) + " и новее");
  }
  if (major > 1) return &kDialects.back();
  const SingboxDialect* row = &kDialects.front();
  // Rows are in ascending order, so the last row at or below `minor` wins.
  for (const SingboxDialect& d : kDialects) {
    if (d.minor <= minor) row = &d;
  }
  return row;
}

// Each switch of the row that the profile uses adds one variable. For example, a wireguard
// outbound on row 12 adds ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true.
std::vector<std::string> singboxSwitchesFor(std::string_view profile, const SingboxDialect& dialect) {
  std::vector<std::string> env;
  auto doc = JSONView::parse(profile);
  if (!doc || doc->type(0) != Type::Object) return env;
  for (const SingboxSwitch& sw : dialect.switches) {
    if (profileUses(*doc, sw)) env.push_back("ENABLE_DEPRECATED_" + std::string(sw.env) + "=true");
  }
  return env;
}

bool singboxProfileFits(std::string_view profile, const SingboxDialect& dialect) {
  auto parsed = JSONView::parse(profile);
  if (!parsed || parsed->type(0) != Type::Object) return false;
  const JSONView& doc = *parsed;
  // Whether any outbound has type "dns" must equal the row's dnsOutbound.
  if (anyOutbound(doc, [&](JSONView::Node ob) { return typeIs(doc, ob, "dns"); }) != dialect.dnsOutbound) return false;
  if (auto dns = memberNamed(doc, 0, "dns", Type::Object)) {
    if (auto servers = memberNamed(doc, *dns, "servers", Type::Array)) {
      bool fits = true;
      doc.forEachElement(*servers, [&](JSONView::Node s) {
        if (doc.type(s) != Type::Object) return;
        auto type = memberNamed(doc, s, "type", Type::String);
        // A server with no type, an empty type or "legacy" counts as untyped. Every object server
        // must match the row's typedDNSServers.
        const bool typed = type && !doc.stringIs(*type, "") && !doc.stringIs(*type, "legacy");
        if (typed != dialect.typedDNSServers) fits = false;
      });
      if (!fits) return false;
    }
  }
  // Without a route object, no row fits.
  auto route = memberNamed(doc, 0, "route", Type::Object);
  if (!route) return false;
  auto rules = memberNamed(doc, *route, "rules", Type::Array);
  // An empty rules array (its end is the very next node) does not fit. Otherwise node rules+1 is
  // read as the first rule.
  if (!rules || doc.end(*rules) == *rules + 1) return false;
  auto action = memberNamed(doc, *rules + 1, "action", Type::String);
  // A first rule whose action is missing or is not the string "sniff" matches only rows without
  // rule actions.
  return (action && doc.stringIs(*action, "sniff")) == dialect.ruleActions;
}

}  // namespace kv
