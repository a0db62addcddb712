// Firewall openings for the core's TUN device: accept what comes in from it
// (input and forward) and what is forwarded to it.
//
// fw4 (OpenWrt 22.03 and later) rebuilds its table `inet fw4` at every
// reload (a WAN reconnect, a new address or prefix, a firewall save in LuCI),
// so a rule inserted into it lasts only until then. The OpenWrt package
// therefore installs the accepts as files in fw4's include folders, and fw4
// puts them into its own input and forward chains at every rebuild: where
// such a file is present, the agent leaves that chain alone. A program run
// without the package's files (a plain copy on fw4) inserts the accepts
// itself, each only when it is not there yet, marked by kAgentRuleComment,
// and deletes every rule with that mark when the core stops.
//
// iptables and ip6tables, each where it is found: every rule is checked (-C)
// before it is inserted (-I), and deleted (-D, until none is left) when the
// core stops.
//
// The programs are looked up on PATH at every call and run without a shell;
// their output is discarded and their failures are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The comment that marks the fw4 rules the agent inserted itself.
inline constexpr const char* kAgentRuleComment = "kelvanor-router agent: kv-tun";

// Opens the firewall for the TUN device (see above).
void applyTunFirewall();
// Removes what applyTunFirewall added.
void clearTunFirewall();

// The file of the OpenWrt package that fw4 includes at the top of its chain
// `chain` ("input" or "forward"), as an absolute path on the router.
std::string fw4IncludeFile(std::string_view chain);

// In the output of `nft -a list chain ...`: the handles of the rules whose
// comment is exactly `comment`, in listing order.
std::vector<std::string> ruleHandlesWithComment(std::string_view listing, std::string_view comment);
// Whether that output holds a rule written exactly `rule` (as nft lists it,
// without its handle).
bool chainListsRule(std::string_view listing, std::string_view rule);

}  // namespace kv
