// Router health figures read afresh from /proc and /sys on every call.
// The parsers are pure; readSystemMetrics only reads files (under the fs
// root) and never fails: a source that is missing or unreadable leaves its
// own fields at zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_util.h"

namespace kv {

struct SystemMetrics {
  int64_t UptimeSec = 0;
  int64_t MemTotalM = 0;
  int64_t MemUsedM = 0;
  int64_t MemPct = 0;
  std::string LoadAvg;
  int64_t TempC = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t ActiveCon = 0;  // always 0
  std::string CoreType;
};

// The record with its keys in field order.
OrderedJson toJSON(const SystemMetrics& m);

// /proc/uptime: whole seconds of the first field; 0 when it does not parse.
int64_t parseUptime(std::string_view text);
// /proc/loadavg: the first three fields joined by blanks; "" with fewer.
std::string parseLoadAvg(std::string_view text);

struct MemoryFigures {
  int64_t totalM = 0;
  int64_t usedM = 0;
  int64_t pct = 0;
};
// /proc/meminfo: used memory counts against MemAvailable, or MemFree when
// that is missing or 0.
MemoryFigures parseMeminfo(std::string_view text);

// One temperature file: degrees (millidegrees above 1000 are scaled down),
// nullopt when the text is not an integer above 0.
std::optional<int64_t> parseTemperature(std::string_view text);

// /proc/net/dev: the counters (received, sent) of "kv-tun" when present,
// else of the busiest of "br-lan", "eth0" and "wan"; zeros without them.
std::pair<uint64_t, uint64_t> parseNetDev(std::string_view text);

SystemMetrics readSystemMetrics(const std::string& coreType);

}  // namespace kv
