// sing-box endpoints (1.11 on: WireGuard, later Tailscale) are outbounds and
// inbounds at once: the peer on the other side can open connections through
// them, which the route would take like any LAN device's (and the agent's
// private-address rule sends to the router's own services and the home
// network). They stay usable as outbounds; what arrives through them is
// refused by the first rule of the route.
#pragma once

#include <optional>

#include "core/json_util.h"
#include "core/json_view.h"

namespace kv {

// {"inbound": [every endpoint's tag], "action": "reject"}, or nothing when
// the profile has no endpoints. An endpoint without a tag goes by its index,
// as the core names it. Only 1.11 and later read endpoints, and they have
// rule actions.
std::optional<Json> endpointRejectRule(const JSONView& doc);

}  // namespace kv
