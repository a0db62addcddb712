// When the background refresh of the subscription runs. A router often
// boots before its WAN is up and before NTP has set the clock, so a refresh
// that fails is tried again soon instead of one whole interval later, and a
// profile that is already stale at start-up is refreshed soon after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kv::api {

class RefreshSchedule {
 public:
  // The waits after a failed refresh, before the interval takes over again.
  static constexpr std::chrono::minutes kRetries[] = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                      std::chrono::minutes(15), std::chrono::minutes(60)};
  // The first refresh of a stale profile: long enough for the WAN to come up.
  static constexpr std::chrono::minutes kStaleStart{2};

  explicit RefreshSchedule(std::chrono::milliseconds interval) : interval_(interval) {}

  // The wait before the first refresh. The profile's age is now minus
  // subUpdatedAt (RFC 3339, UTC, as stored in state.json): a profile that
  // is missing, whose age cannot be told (no time, an unreadable one, one
  // in the future: the clock is not set yet) or is a whole interval or more
  // waits kStaleStart; a younger one waits until it is one interval old.
  std::chrono::milliseconds first(const std::string& subUpdatedAt, bool profileOnDisk,
                                  std::chrono::system_clock::time_point now) const;

  // The wait after a refresh: the interval after a success; after a
  // failure the next of kRetries (never more than the interval), and once
  // they are used up the interval again, after which a failure starts the
  // retries anew.
  std::chrono::milliseconds after(bool succeeded);

 private:
  std::chrono::milliseconds interval_;
  size_t retriesUsed_ = 0;
};

// Whether the clock shows a time before this program was built: then it has
// not been set yet (no NTP answer since boot), and every certificate looks
// invalid to a TLS check.
bool clockBeforeBuild(std::chrono::system_clock::time_point now);

}  // namespace kv::api
