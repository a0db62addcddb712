// The download loop shared by both profile kinds: candidates in order, the
// first 200 answer that validates wins, otherwise the last error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "subscription/mihomo_profile.h"

namespace kv {

struct ProfileFetch {
  std::vector<std::string> candidates;  // already de-duplicated, in order
  std::vector<std::string> headers;
  std::function<Status(std::string_view)> validate;
  // mihomo names the URL before a transport error; sing-box passes it on as is.
  bool prefixTransportErrorWithURL = false;
};

inline constexpr long kProfileTimeoutMs = 20000;
inline constexpr size_t kProfileCap = 4u << 20;

Result<FetchedProfile> fetchProfile(const ProfileFetch& f);

}  // namespace kv
