#include "api/refresh_schedule.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/platform.h"

namespace kv::api {

namespace {

// "2026-12-15T04:00:00Z" as written by a refresh; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseUTC(const std::string& text) {
  if (text.size() != 20) return std::nullopt;
  std::tm t{};
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || consumed != 20) {
    return std::nullopt;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const std::time_t at = ::timegm(&t);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(at);
}

}  // namespace

std::chrono::milliseconds RefreshSchedule::first(const std::string& subUpdatedAt, bool profileOnDisk,
                                                 std::chrono::system_clock::time_point now) const {
  const std::chrono::milliseconds soon = std::min<std::chrono::milliseconds>(kStaleStart, interval_);
  const auto updated = parseUTC(subUpdatedAt);
  if (!profileOnDisk || !updated || *updated > now) return soon;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *updated);
  if (age >= interval_) return soon;
  return std::max(soon, interval_ - age);
}

std::chrono::milliseconds RefreshSchedule::after(bool succeeded) {
  if (succeeded || retriesUsed_ == std::size(kRetries)) {
    retriesUsed_ = 0;
    return interval_;
  }
  return std::min<std::chrono::milliseconds>(kRetries[retriesUsed_++], interval_);
}

bool clockBeforeBuild(std::chrono::system_clock::time_point now) {
  return now < std::chrono::system_clock::from_time_t(static_cast<std::time_t>(kBuildEpoch));
}

}  // namespace kv::api
