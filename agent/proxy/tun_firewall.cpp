#include "proxy/tun_firewall.h"

#include <array>
#include <functional>
#include <optional>

#include "core/fs_root.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "proxy/mihomo_manager.h"

namespace kv {

namespace {

struct TunRule {
  const char* chain;  // fw4's
  const char* iptablesChain;
  const char* iptablesFlag;
  const char* nftMatch;
};

// Order matters: rules are checked, inserted and deleted in this order.
constexpr std::array<TunRule, 3> kRules{{
    {"forward", "FORWARD", "-i", "iifname"},
    {"forward", "FORWARD", "-o", "oifname"},
    {"input", "INPUT", "-i", "iifname"},
}};

constexpr std::array<const char*, 2> kFw4Chains{"forward", "input"};

// Calls each line of text (without its line feed).
void forEachLine(std::string_view text, const std::function<void(std::string_view)>& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// (Appended, not "\"" + text: g++ 12 at -O3 reports a false -Wrestrict
// overlap for the insert at the front.)
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The rule as nft lists it, and as its words are given to "nft insert rule"
// (nft joins its arguments with blanks before it parses them).
std::vector<std::string> nftRuleWords(const TunRule& r) {
  return {r.nftMatch, quoted(kTunDevice), "accept", "comment", quoted(kAgentRuleComment)};
}

std::string nftRuleText(const TunRule& r) {
  std::string text;
  for (const auto& word : nftRuleWords(r)) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A chain whose accepts come from the package's include file is fw4's own.
bool packagedChain(std::string_view chain) { return pathExists(sysPath(fw4IncludeFile(chain))); }

// `nft -a list chain inet fw4 CHAIN`; nullopt when there is no such chain
// (no fw4 on this router) or nft fails.
std::optional<std::string> listFw4Chain(const std::string& nft, const char* chain) {
  auto out = proc::runStdout({nft, "-a", "list", "chain", "inet", "fw4", chain});
  if (!out.status) return std::nullopt;
  return out.output;
}

// Calls each with the listing of every chain of fw4 the agent itself keeps
// open: the chains the package's files do not cover, where fw4 is there.
void forEachAgentChain(const std::string& nft,
                       const std::function<void(const char* chain, const std::string& listing)>& each) {
  for (const char* chain : kFw4Chains) {
    if (packagedChain(chain)) continue;
    if (auto listing = listFw4Chain(nft, chain)) each(chain, *listing);
  }
}

void applyFw4(const std::string& nft) {
  forEachAgentChain(nft, [&](const char* chain, const std::string& listing) {
    for (const auto& rule : kRules) {
      if (std::string_view(rule.chain) != chain || chainListsRule(listing, nftRuleText(rule))) continue;
      std::vector<std::string> args{nft, "insert", "rule", "inet", "fw4", chain};
      for (auto& word : nftRuleWords(rule)) args.push_back(std::move(word));
      (void)proc::runQuiet(args);
    }
  });
}

void clearFw4(const std::string& nft) {
  forEachAgentChain(nft, [&](const char* chain, const std::string& listing) {
    // nft deletes by handle only. A reload of fw4 in the milliseconds
    // between the listing and a delete can only fail the delete when fw4
    // flushes its table (handles are not reused within a table); a fw4 that
    // recreates the table could, in that window, lose one of its own rules
    // until its next reload. The package's include files avoid all of it.
    for (const auto& handle : ruleHandlesWithComment(listing, kAgentRuleComment)) {
      (void)proc::runQuiet({nft, "delete", "rule", "inet", "fw4", chain, "handle", handle});
    }
  });
}

std::vector<std::string> iptablesArgs(const std::string& program, const char* op, const TunRule& r) {
  return {program, op, r.iptablesChain, r.iptablesFlag, kTunDevice, "-j", "ACCEPT"};
}

// Calls each for every rule with every iptables program found: IPv4, then IPv6.
void forEachIptablesRule(const std::function<void(const std::string& program, const TunRule& rule)>& each) {
  for (const char* name : {"iptables", "ip6tables"}) {
    if (auto program = proc::lookPath(name)) {
      for (const auto& rule : kRules) each(*program, rule);
    }
  }
}

// Copies of a rule can come from elsewhere too (a firmware hook that adds
// it again after a firewall rebuild): delete until none is left, bounded in
// case a broken program always reports success.
constexpr int kMaxDeletes = 4;

}  // namespace

std::string fw4IncludeFile(std::string_view chain) {
  return "/usr/share/nftables.d/chain-pre/" + std::string(chain) + "/30-kelvanor-router.nft";
}

std::vector<std::string> ruleHandlesWithComment(std::string_view listing, std::string_view comment) {
  const std::string mark = "comment " + quoted(comment) + " # handle ";
  std::vector<std::string> handles;
  forEachLine(listing, [&](std::string_view line) {
    const auto at = line.find(mark);
    if (at == std::string_view::npos) return;
    const std::string_view handle = trimSpace(line.substr(at + mark.size()));
    if (!handle.empty() && handle.find_first_not_of("0123456789") == std::string_view::npos) {
      handles.emplace_back(handle);
    }
  });
  return handles;
}

bool chainListsRule(std::string_view listing, std::string_view rule) {
  bool found = false;
  forEachLine(listing, [&](std::string_view line) {
    line = trimSpace(line);
    if (const auto at = line.rfind(" # handle "); at != std::string_view::npos) line = line.substr(0, at);
    found = found || line == rule;
  });
  return found;
}

void applyTunFirewall() {
  if (auto nft = proc::lookPath("nft")) applyFw4(*nft);
  forEachIptablesRule([](const std::string& program, const TunRule& rule) {
    if (!proc::runQuiet(iptablesArgs(program, "-C", rule))) (void)proc::runQuiet(iptablesArgs(program, "-I", rule));
  });
}

void clearTunFirewall() {
  if (auto nft = proc::lookPath("nft")) clearFw4(*nft);
  forEachIptablesRule([](const std::string& program, const TunRule& rule) {
    for (int i = 0; i < kMaxDeletes && proc::runQuiet(iptablesArgs(program, "-D", rule)); ++i) {
    }
  });
}

}  // namespace kv
