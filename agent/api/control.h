// Pure helpers of the main controls.
#pragma once

#include <chrono>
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

// The core's state as the status reply tells it.
struct CoreStateView {
  std::string state;      // "running", "starting", "restarting", "stopped" or "failed"
  long long retryIn = 0;  // restarting: whole seconds to the next try, rounded up
  std::string reason;     // restarting, failed: why, in words for the user
};
// From the controller's answer (running) and the supervisor's condition at
// `now` (on the supervisor's restart clock): a core whose controller answers
// runs; one started and silent past answerWindow, or silent after it had
// answered, has failed.
CoreStateView coreStateOf(bool running, const CoreCondition& condition, std::chrono::steady_clock::time_point now,
                          std::chrono::milliseconds answerWindow);

}  // namespace kv::api
