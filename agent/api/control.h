// Pure helpers of the main controls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/state.h"
#include "proxy/mihomo_manager.h"

namespace kv::api {

// The first proxy, in group order, whose upper-cased name holds one of the
// mode's markers ("АВТО"/"AUTO" for smart, "ИГРОВ"/"GAME" for game,
// "БЕЛЫЕ"/"БС"/"ЯНДЕКС" for whitelist); "" for global or no match.
std::string pickProxyForMode(const RouterMode& mode, const std::vector<ProxyInfo>& proxies);

}  // namespace kv::api
