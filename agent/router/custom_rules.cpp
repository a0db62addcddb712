/*
 * Cleans a typed domain into a rule key, checks it, and builds changed copies of the rule list.
 * withRule calls withoutDomain first, so a domain appears at most once and its newest rule comes
 * last; toJSON writes the list in that order.
 */
#include "router/custom_rules.h"

#include "core/text.h"
#include "router/text_fields.h"

namespace kv {

std::string cleanRuleDomain(std::string_view typed) {
  std::string d = text::toLowerASCII(kv::trimSpace(typed));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (d.starts_with(scheme)) d.erase(0, scheme.size());
  }
  if (size_t slash = d.find('/'); slash != std::string::npos) d.resize(slash);
  return d;
}

bool isRuleDomainText(std::string_view domain) {
  for (char c : domain) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isRuleDomainLength(std::string_view domain) {
  if (domain.size() > 253) return false;
  size_t label = 0;
  for (char c : domain) {
    // The count restarts at each dot, so it holds the current label's length; empty labels and an
    // empty string pass.
    label = c == '.' ? 0 : label + 1;
    if (label > 63) return false;
  }
  return true;
}

bool isRuleAction(std::string_view action) { return action == "vpn" || action == "direct"; }

std::vector<CustomRule> withRule(const std::vector<CustomRule>& rules, const CustomRule& rule) {
  std::vector<CustomRule> out = withoutDomain(rules, rule.Domain);
  out.push_back(rule);
  return out;
}

std::vector<CustomRule> withoutDomain(const std::vector<CustomRule>& rules, std::string_view domain) {
  std::vector<CustomRule> out;
  // One slot more than the input, so withRule's push_back of the new rule needs no reallocation.
  out.reserve(rules.size() + 1);
  for (const auto& r : rules) {
    if (r.Domain != domain) out.push_back(r);
  }
  return out;
}

OrderedJson toJSON(const std::vector<CustomRule>& rules) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : rules) {
    OrderedJson j = OrderedJson::object();
    j["domain"] = r.Domain;
    j["action"] = r.Action;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace kv
