// What each sing-box release reads, as one table: a row per minor release
// with the forms the patch writes for it and the legacy features the
// release still takes only behind an ENABLE_DEPRECATED_... variable. The
// next release is one more row.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kv {

// A legacy feature of a provider's profile that the patch has no
// conversion for, and that a release accepts only with the variable
// "ENABLE_DEPRECATED_" + env set to "true".
enum class SingboxLegacy {
  GeoDatabase,          // geoip / geosite rule items (DNS rules keep theirs)
  WireGuardOutbound,    // an outbound of type "wireguard"
  DestinationOverride,  // override_address / override_port on a direct outbound
  DomainStrategy,       // domain_strategy in an outbound's dial fields
};

struct SingboxSwitch {
  SingboxLegacy feature;
  std::string_view env;  // after "ENABLE_DEPRECATED_"
};

struct SingboxDialect {
  int minor;  // of 1.x
  // Rule actions: routing begins with the sniff and hijack-dns actions, no
  // "dns" outbound, the inbounds' sniff/domain_strategy fields become rules.
  bool ruleActions;
  // The routing table sends DNS to a "dns" outbound tagged "dns-out".
  bool dnsOutbound;
  // DNS servers in the typed form (type + server), domain_resolver in place
  // of address_resolver and the DNS rules' outbound item.
  bool typedDNSServers;
  // An inbound's sniff_override_destination still takes effect. No rule
  // action replaces it (the sniff action has no such option), so where the
  // release honours it the inbound keeps its sniff fields.
  bool inboundSniffOverride;
  std::vector<SingboxSwitch> switches;
};

// Oldest first; the last row is the newest release the agent knows.
std::span<const SingboxDialect> singboxDialects();

// The row for a release read from "sing-box version": its own row, the
// newest for a later release. Older than the oldest row: the Russian text
// naming the version found and the oldest supported.
Result<const SingboxDialect*> singboxDialectFor(int major, int minor, std::string_view shown);
// The newest row: what an unreadable version is taken for.
const SingboxDialect& newestSingboxDialect();

// The variables ("ENABLE_DEPRECATED_X=true") the core needs for this
// profile on this release; empty when the profile does not decode.
std::vector<std::string> singboxSwitchesFor(std::string_view profile, const SingboxDialect& dialect);

// Whether a patched profile is in the forms this row reads: its dns
// outbound, its DNS servers' form and its routing table's first rule. A
// profile patched for another release (the core's package was upgraded
// since) does not fit and wants a new patch.
bool singboxProfileFits(std::string_view profile, const SingboxDialect& dialect);

}  // namespace kv
