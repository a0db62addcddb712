// The mihomo (YAML) profile: download with fallback, a cheap sanity check,
// and the text patch that adapts the subscription to the router.
//
// All functions are pure or block only on their own HTTP requests; any
// thread may call them at once.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace kv {

// The user's settings that become extra rules; callers fill it from a
// State snapshot, so the patch works on private copies.
struct MihomoExtras {
  bool AdBlock = false;
  std::map<std::string, std::string> DevicePolicies;  // device IPv4 -> "direct" | "global" | "auto"
  std::vector<CustomRule> CustomRules;
};

// A downloaded profile and the URL that delivered it.
struct FetchedProfile {
  std::string body;
  std::string sourceURL;
  std::optional<SubInfo> subInfo;  // the answer's "subscription-userinfo", when usable
};

// GET the primary URL, then the fallback (when set and different); the
// first answer that is 200 and validates wins. Otherwise the last error.
Result<FetchedProfile> FetchSubscriptionYAML(const std::string& primary, const std::string& fallback);

// Substring checks only: long enough, not HTML, has proxies and proxy-groups.
Status ValidateMihomoYAML(std::string_view profile);

// Device rules (map order), custom domain rules (stored order), then the
// ad-block REJECT rules.
std::vector<std::string> buildMihomoExtraRules(bool adBlock, const std::map<std::string, std::string>& devicePolicies,
                                               const std::vector<CustomRule>& customRules);

// Reads the profile's top-level keys with libyaml, as the core reads them
// (quoted or escaped names, explicit "? key" forms with block scalars, keys
// after any YAML 1.1 line break, a byte-order mark, tags, anchors and
// aliases), and cuts out every entry isDroppedMihomoKey names, and every
// entry whose key is no plain string, by its byte range (key, value, and the
// rest of their lines). Writes the agent's header (mode, controller, secret,
// "ipv6: true") in front of the root mapping, with the router's TUN block
// when the profile has no top-level tun (its own gets the router's keys, see
// routerTunEntry) and a resolver block when its DNS is off or missing; and
// puts the extra rules ahead of the profile's own (see placeExtraRules). A
// "listeners" entry that holds a tunnel (a port forward) is written anew
// without it (see withoutTunnelListeners), and so is a "rule-providers" or
// "proxy-providers" entry whose paths would leave the core's files folder
// (see confineMihomoProviders: only relative paths under "files/" pass
// here; the supervisor checks links before each start). Every other byte is kept (CRLF
// becomes LF, a leading byte-order mark goes).
//
// Fails when libyaml cannot read the profile's first document, when there
// are extra rules and its rules are no list, when its
// root is no block mapping starting at the first column, when it is nested
// deeper than 128 levels, or when a kept part refers to an anchor of a
// dropped entry. extras may be null.
Result<std::string> PatchMihomoYAML(std::string_view profile, const std::string& controllerAddr,
                                    const std::string& secret, const std::string& mode, const MihomoExtras* extras);

// Top-level keys whose whole entry the patch removes: every key that opens
// or shapes the core's controller or serves a web UI from it (the agent
// writes its own external-controller and secret), mode and the IPv6 switch
// (the agent writes its own), the merge key "<<", which could bring any of them in from an
// anchor, and tunnels (fixed port forwards into the home network).
bool isDroppedMihomoKey(std::string_view key);
// The top-level "ipv6" switch: the header turns it on, so the TUN takes
// IPv6 too (see the patch).
bool isIPv6SwitchKey(std::string_view key);

// Dotted quad: exactly four parts of 1-3 ASCII digits, each at most 255.
// No trimming; leading zeros pass.
bool isIPv4(std::string_view text);

// Advertising and tracking domains rejected when ad-blocking is on.
extern const std::array<std::string_view, 11> kAdBlockDomains;

}  // namespace kv
