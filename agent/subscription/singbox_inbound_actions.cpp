/*
 * Converts each inbound's legacy sniff, domain strategy and UDP unmapping fields into
 * inbound-scoped rule actions, and gathers rule actions of those kinds already in the routing
 * table. moveLegacyInboundFields records field removals and tag assignments in the shared
 * JSONEdits and adds new rules to InboundRules. keepInboundRules adds copies of qualifying
 * existing rules to the same lists. Both go through addOnce, so a rule equal to one already
 * collected is never added twice.
 */
#include "subscription/singbox_inbound_actions.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "subscription/singbox_members.h"

namespace kv {
namespace {

using Node = JSONView::Node;
using Type = JSONView::Type;

constexpr std::array<std::string_view, 5> kLegacyInboundFields = {
    "sniff", "sniff_override_destination", "sniff_timeout", "domain_strategy", "udp_disable_domain_unmapping"};

bool trueMember(const JSONView& doc, Node obj, std::string_view name) {
  return memberNamed(doc, obj, name, Type::True).has_value();
}

std::string stringMember(const JSONView& doc, Node obj, std::string_view name) {
  auto v = memberNamed(doc, obj, name, Type::String);
  return v ? doc.string(*v) : std::string();
}

void addOnce(std::vector<Json>& list, Json rule) {
  if (std::find(list.begin(), list.end(), rule) == list.end()) list.push_back(std::move(rule));
}

}  // namespace

void moveLegacyInboundFields(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect,
                             const std::vector<Node>& inbounds, InboundRules& rules) {
  std::set<std::string> tags;
  // Collecting every existing tag first lets generated tags avoid any inbound's tag, including
  // those later in the list.
  for (Node in : inbounds) tags.insert(stringMember(doc, in, "tag"));
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const Node in = inbounds[i];
    const bool sniff = trueMember(doc, in, "sniff");
    const std::string timeout = stringMember(doc, in, "sniff_timeout");
    const std::string strategy = stringMember(doc, in, "domain_strategy");
    const bool unmapping = trueMember(doc, in, "udp_disable_domain_unmapping");
    // Only the inbound's own sniff overrides the destination with the
    // sniffed domain; where the release still does that, it stays.
    const bool keepSniff = sniff && trueMember(doc, in, "sniff_override_destination") && dialect.inboundSniffOverride;
    auto& e = edits.object(in);
    for (std::string_view f : kLegacyInboundFields) {
      // With keepSniff, the three sniff-prefixed fields stay and only domain_strategy and
      // udp_disable_domain_unmapping go; otherwise all five are removed.
      if (!keepSniff || !f.starts_with("sniff")) e.removed.emplace_back(f);
    }
    // A sniff rule is written only when the inbound sniffed, its sniff is not kept in place, and
    // it named a timeout.
    const bool sniffRule = sniff && !keepSniff && !timeout.empty();
    if (!sniffRule && strategy.empty() && !unmapping) continue;
    std::string tag = stringMember(doc, in, "tag");
    if (tag.empty()) {
      // Tries kv-in-i, then steps by the inbound count until free; e.g. inbound 1 of 3 with
      // kv-in-1 taken becomes kv-in-4, a number no other position's first try uses.
      for (size_t n = i;; n += inbounds.size()) {
        tag = "kv-in-" + std::to_string(n);
        if (!tags.contains(tag)) break;
      }
      tags.insert(tag);
      e.set.emplace_back("tag", tag);
    }
    const Json scope = Json::array({tag});
    if (sniffRule) addOnce(rules.sniff, Json{{"inbound", scope}, {"action", "sniff"}, {"timeout", timeout}});
    if (!strategy.empty())
      addOnce(rules.options, Json{{"inbound", scope}, {"action", "resolve"}, {"strategy", strategy}});
    if (unmapping)
      addOnce(rules.options,
              Json{{"inbound", scope}, {"action", "route-options"}, {"udp_disable_domain_unmapping", true}});
  }
}

void keepInboundRules(const JSONView& doc, InboundRules& rules) {
  auto route = memberNamed(doc, 0, "route", Type::Object);
  if (!route) return;
  auto table = memberNamed(doc, *route, "rules", Type::Array);
  if (!table) return;
  // The options each action may carry here; anything else (another match
  // item, an address override) leaves the rule out.
  static const std::map<std::string, std::set<std::string>, std::less<>> kOptions = {
      {"sniff", {"timeout", "sniffer"}},
      {"resolve", {"strategy"}},
      {"route-options", {"udp_disable_domain_unmapping", "udp_timeout", "udp_connect"}},
  };
  doc.forEachElement(*table, [&](Node r) {
    if (doc.type(r) != Type::Object) return;
    auto action = memberNamed(doc, r, "action", Type::String);
    const std::vector<Node> inbounds = membersNamed(doc, r, "inbound");
    if (!action || inbounds.empty()) return;
    // When inbound appears more than once, only the last occurrence is checked.
    const Node inbound = inbounds.back();
    auto options = kOptions.find(doc.string(*action));
    if (options == kOptions.end()) return;
    const Type it = doc.type(inbound);
    // An inbound item that is neither a string nor an array of strings leaves the rule out.
    if (it != Type::String && it != Type::Array) return;
    bool ok = true;
    size_t members = 0;
    doc.forEachMember(r, [&](Node k, Node v) {
      // Every member is counted, action and inbound included, which the route-options check below
      // relies on.
      ++members;
      const std::string key = doc.string(k);
      if (key == "action" || key == "inbound") return;
      const Type t = doc.type(v);
      if (!options->second.contains(key) || t == Type::Object || t == Type::Null) ok = false;
    });
    if (it == Type::Array) {
      doc.forEachElement(inbound, [&](Node v) { ok = ok && doc.type(v) == Type::String; });
    }
    // A route-options action without an option is refused by the core.
    if (!ok || (options->first == "route-options" && members < 3)) return;
    // Re-parsed from its dumped text into a standalone Json, so the kept rule holds every member
    // as the profile wrote it.
    Json rule = Json::parse(doc.toJSON(r).dump());
    addOnce(options->first == "sniff" ? rules.sniff : rules.options, std::move(rule));
  });
}

}  // namespace kv
