// The router's TUN and DNS in a mihomo profile. The kv-tun firewall
// openings name the device, and the home's DNS is hijacked into the TUN:
// a profile's own "tun" must not turn the device off or rename it, and the
// hijacked queries need mihomo's resolver behind them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// `entry` is a top-level "tun" entry as readYAMLTopLevel cut it. The entry
// written anew by libyaml's emitter with the router's keys (enable: true,
// device: kv-tun, auto-route: true, the dns-hijack list) in place of the
// profile's, the agent's stack, auto-detect-interface and strict-route
// where the profile has none, and every other key of the profile (comments
// do not survive). nullopt when its value is no mapping, or it cannot be
// read on its own (an alias of an anchor above it): then the agent's whole
// TUN block takes its place.
std::optional<std::string> routerTunEntry(std::string_view entry);

// Whether a top-level "dns" entry turns mihomo's resolver on ("enable"
// true, as yaml.v3 reads a boolean). One that cannot be read on its own
// counts as on: the patch does not take a resolver from the profile it
// cannot see.
bool dnsEnabled(std::string_view entry);

// The resolver block of a profile whose own DNS is off or missing: the
// plain resolvers the sing-box profile uses, IPv4 answers only.
extern const std::string_view kRouterDNSBlock;

}  // namespace kv
