// The sing-box (JSON) profile: download with fallback, validation, and the
// structural patch (controller, TUN inbound with bypass addresses, fixed
// route table, plain DNS resolvers).
//
// All functions may run on several threads at once; the patch may block on
// host-name resolution, once per distinct server name and for at most one
// time budget (10 s) for all of them.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "subscription/mihomo_profile.h"
#include "subscription/singbox_dialect.h"

namespace kv {

// "/router" endings become "/router-singbox"; the primary first, then the
// fallback when set and different. Transport errors are returned unchanged.
Result<FetchedProfile> FetchSubscriptionSingbox(const std::string& primary, const std::string& fallback);

// Long enough, a JSON object, has a top-level "outbounds".
Status ValidateSingboxJSON(std::string_view profile);

// Decodes, rewrites and encodes the profile (two-blank indentation, sorted
// keys, no final newline). Fails when the profile is not a JSON object, or
// when its patched form would exceed 16 MiB (only a hostile nesting of a
// 4 MiB download gets there).
//
// Besides the controller, TUN inbound, route and DNS, the patch keeps the
// core from listening or writing where the agent does not want it:
// experimental.v2ray_api and experimental.debug.listen go, and every path the
// core would write, download or read stays in coreHome's files folder (see
// confineSingboxPaths).
//
// The forms written are those the given release reads (singbox_dialect.h);
// without one, those of 1.10, the release providers write for.
Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode, const std::string& coreHome,
                                     const SingboxDialect& dialect);
Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode, const std::string& coreHome);

// Host-name resolution used by the patch (the system resolver by default); tests replace it.
using HostResolver = std::function<Result<std::vector<std::string>>(
    const std::string& host)>;                // textual addresses, IPv4, IPv6 or v4-mapped
void setHostResolver(HostResolver resolver);  // empty function restores the system resolver
// The one time budget for all lookups of a patch (10 s); tests shorten it.
// Zero restores the default.
void setHostLookupBudget(std::chrono::milliseconds budget);

// Domain suffixes routed directly, around the tunnel.
extern const std::array<std::string_view, 19> kDirectSuffixes;

}  // namespace kv
