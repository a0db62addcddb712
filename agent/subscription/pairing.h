// Pairing with the provisioning service and normalisation of subscription
// links into the primary/fallback URL pair used by every download.
//
// Both operations are plain functions without shared state; any thread may
// call them. Provisioning addresses come from kv::endpoints().
#pragma once

#include <string>

#include "core/error.h"

namespace kv {

// The service's pairing answer; unknown keys of the answer are ignored.
struct PairResponse {
  bool OK = false;
  std::string SubURL;
  std::string AccountLabel;
  std::string Error;
};

// Trades a one-time code for a subscription link: the direct mirror first,
// then the main host. Blocks up to 12 s per host. Errors carry the text the
// user sees (the service's own "error", the status text or the transport
// error).
Result<PairResponse> ExchangePairCode(const std::string& code);

struct SubURLPair {
  std::string primary;
  std::string fallback;  // empty when no host rewriting applies
};

// Checks a subscription link, gives its path a profile ending and derives
// the second URL on the service's other host.
Result<SubURLPair> NormalizeRouterSubURL(const std::string& raw);

}  // namespace kv
