// The user's domain rules: clean-up of a typed domain and the list changes.
// Every change returns a new list; the list it was given is never altered,
// so snapshots handed out earlier stay as they were.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/state.h"

namespace kv {

// Trims, lower-cases, drops a leading "https://" then "http://", and keeps
// what comes before the first "/".
std::string cleanRuleDomain(std::string_view typed);
// Only ASCII letters, digits, ".", "-" and "_".
bool isRuleDomainText(std::string_view domain);
// A domain as DNS allows it: at most 253 characters in all and 63 between
// two dots.
bool isRuleDomainLength(std::string_view domain);

// What one device on the network may make the router keep: the lists land
// in state.json and in the profile, each written on every change, so they
// are bounded however many requests come.
inline constexpr size_t kMaxCustomRules = 1000;
inline constexpr size_t kMaxDevicePolicies = 512;
// "vpn" or "direct", exactly.
bool isRuleAction(std::string_view action);

// rules without every rule for rule.Domain, then rule at the end.
std::vector<CustomRule> withRule(const std::vector<CustomRule>& rules, const CustomRule& rule);
// rules without every rule whose domain equals domain exactly.
std::vector<CustomRule> withoutDomain(const std::vector<CustomRule>& rules, std::string_view domain);

// [{"domain": ..., "action": ...}, ...], [] when empty.
OrderedJson toJSON(const std::vector<CustomRule>& rules);

}  // namespace kv
