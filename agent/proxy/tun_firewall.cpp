// Firewall openings for the core's TUN device. The programs are looked up on
// PATH each time (tests put recording fakes first); every command runs to
// its end, without a shell, its output discarded and its result ignored.
#include <array>

#include "core/process.h"
#include "proxy/mihomo_manager.h"

namespace kv {

namespace {

struct IptablesRule {
  const char* chain;
  const char* flag;
};

// Order matters: rules are checked, inserted and deleted in this order.
constexpr std::array<IptablesRule, 3> kIptablesRules{{{"FORWARD", "-i"}, {"FORWARD", "-o"}, {"INPUT", "-i"}}};

std::vector<std::string> iptablesArgs(const std::string& program, const char* op, const IptablesRule& r) {
  return {program, op, r.chain, r.flag, kTunDevice, "-j", "ACCEPT"};
}

}  // namespace

void applyTunFirewall() {
  if (auto nft = proc::lookPath("nft")) {
    // nft wants the interface name as a quoted string; it is one argument.
    const std::string dev = std::string("\"") + kTunDevice + "\"";
    const std::array<std::array<const char*, 2>, 3> rules{
        {{"forward", "iifname"}, {"forward", "oifname"}, {"input", "iifname"}}};
    for (const auto& [chain, match] : rules) {
      (void)proc::runQuiet({*nft, "insert", "rule", "inet", "fw4", chain, match, dev, "accept"});
    }
  }
  if (auto iptables = proc::lookPath("iptables")) {
    for (const auto& rule : kIptablesRules) {
      if (!proc::runQuiet(iptablesArgs(*iptables, "-C", rule))) {
        (void)proc::runQuiet(iptablesArgs(*iptables, "-I", rule));
      }
    }
  }
}

void clearTunFirewall() {
  if (auto iptables = proc::lookPath("iptables")) {
    for (const auto& rule : kIptablesRules) (void)proc::runQuiet(iptablesArgs(*iptables, "-D", rule));
  }
}

}  // namespace kv
