// The addresses the sing-box TUN leaves alone: the fixed private and
// resolver ranges, then the IPv4 addresses of the profile's servers, names
// resolved side by side within one time budget.
#pragma once

#include "core/json_util.h"
#include "core/json_view.h"

namespace kv {

// The six fixed entries, then one entry per IPv4 address of the outbounds'
// servers, in outbound order, without repeats.
Json exclusionList(const JSONView& doc);

}  // namespace kv
