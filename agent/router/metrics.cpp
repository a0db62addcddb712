/*
 * Gathers router health figures. Small parsers turn the text of /proc/uptime, /proc/loadavg,
 * /proc/meminfo, a temperature file and /proc/net/dev into numbers. readSystemMetrics reads each
 * file through sysPath and feeds it to its parser, and leaves a field at its default when the file
 * is missing. The parsers answer malformed or overflowing input with zero, an empty string or
 * nullopt rather than failing, and toJSON writes the record under fixed keys.
 */
#include "router/metrics.h"

#include <charconv>
#include <cmath>

#include "core/files.h"
#include "core/fs_root.h"
#include "router/text_fields.h"

namespace kv {

namespace {

// A whole decimal with an optional sign, like the kernel prints them.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // An empty string, a lone sign, or a second sign as in "--5" gives nullopt.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range holds one more value than the positive one: a magnitude of INT64_MAX+1
    // maps straight to INT64_MIN, because negating it as int64_t would overflow.
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

uint64_t parseCounter(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Anything that is not wholly digits, or that is above the uint64_t range, reads as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::optional<std::string> readSys(std::string_view absolute) {
  auto text = readFile(sysPath(absolute));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

OrderedJson toJSON(const SystemMetrics& m) {
  OrderedJson j = OrderedJson::object();
  j["uptime_sec"] = m.UptimeSec;
  j["mem_total_mb"] = m.MemTotalM;
  j["mem_used_mb"] = m.MemUsedM;
  j["mem_pct"] = m.MemPct;
  j["load_avg"] = m.LoadAvg;
  j["temp_c"] = m.TempC;
  j["rx_bytes"] = m.RxBytes;
  j["tx_bytes"] = m.TxBytes;
  j["active_connections"] = m.ActiveCon;
  j["core_type"] = m.CoreType;
  return j;
}

int64_t parseUptime(std::string_view text) {
  auto fields = text::splitFields(text);
  if (fields.empty()) return 0;
  std::string_view f = fields[0];
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size()) return 0;
  // Truncation toward zero; a value no 64-bit integer holds counts as unreadable.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<int64_t>(v);
}

std::string parseLoadAvg(std::string_view text) {
  auto fields = text::splitFields(text);
  if (fields.size() < 3) return "";
  return std::string(fields[0]) + " " + std::string(fields[1]) + " " + std::string(fields[2]);
}

MemoryFigures parseMeminfo(std::string_view text) {
  int64_t total = 0, available = 0, freeKB = 0;
  for (std::string_view line : text::splitLines(text)) {
    auto fields = text::splitFields(line);
    if (fields.size() < 2) continue;
    int64_t* target = nullptr;
    if (fields[0] == "MemTotal:")
      target = &total;
    else if (fields[0] == "MemAvailable:")
      target = &available;
    else if (fields[0] == "MemFree:")
      target = &freeKB;
    // An unparsable value sets its field to 0, and a key seen twice keeps its last value.
    if (target != nullptr) *target = parseInt(fields[1]).value_or(0);
  }
  MemoryFigures m;
  if (total <= 0) return m;
  int64_t base = available != 0 ? available : freeKB;
  int64_t usedKB = 0;
  if (__builtin_sub_overflow(total, base, &usedKB)) usedKB = 0;
  // The figures are in kB: MemTotal 262144 and MemAvailable 131072 give totalM 256, usedM 128 and
  // pct 50.
  m.totalM = total / 1024;
  m.usedM = usedKB / 1024;
  // Used goes negative when the available figure exceeds the total, and is clamped to 0 here.
  if (m.usedM < 0) m.usedM = 0;
  // A total under 1024 kB makes totalM 0; the divisor of 1 then avoids a division by zero.
  int64_t divisor = m.totalM == 0 ? 1 : m.totalM;
  int64_t scaled = 0;
  if (__builtin_mul_overflow(m.usedM, int64_t{100}, &scaled)) scaled = 0;
  m.pct = scaled / divisor;
  return m;
}

std::optional<int64_t> parseTemperature(std::string_view text) {
  auto v = parseInt(text::trimSpace(text));
  if (!v || *v <= 0) return std::nullopt;
  // Values up to 1000 count as degrees and larger ones as millidegrees: 45 stays 45, and 45000
  // becomes 45.
  return *v <= 1000 ? *v : *v / 1000;
}

std::pair<uint64_t, uint64_t> parseNetDev(std::string_view text) {
  uint64_t rx = 0, tx = 0;
  for (std::string_view line : text::splitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text::trimSpace(line.substr(0, colon));
    auto fields = text::splitFields(line.substr(colon + 1));
    if (fields.size() < 9) continue;
    // After the colon, field 0 is the received byte count and field 8 is the sent byte count, in
    // /proc/net/dev's layout.
    uint64_t r = parseCounter(fields[0]);
    uint64_t t = parseCounter(fields[8]);
    // The tunnel's counters win at once, whatever interfaces came before it.
    if (name == "kv-tun") return {r, t};
    if (name == "br-lan" || name == "eth0" || name == "wan") {
      // Sums wrap like the unsigned counters they are.
      if (r + t > rx + tx) {
        rx = r;
        tx = t;
      }
    }
  }
  return {rx, tx};
}

SystemMetrics readSystemMetrics(const std::string& coreType) {
  SystemMetrics m;
  if (auto t = readSys("/proc/uptime")) m.UptimeSec = parseUptime(*t);
  if (auto t = readSys("/proc/loadavg")) m.LoadAvg = parseLoadAvg(*t);
  if (auto t = readSys("/proc/meminfo")) {
    MemoryFigures mem = parseMeminfo(*t);
    m.MemTotalM = mem.totalM;
    m.MemUsedM = mem.usedM;
    m.MemPct = mem.pct;
  }
  // The first source that reads as a positive integer gives the temperature; otherwise TempC stays
  // 0.
  for (const char* source : {"/sys/class/thermal/thermal_zone0/temp", "/sys/class/hwmon/hwmon0/temp1_input"}) {
    auto t = readSys(source);
    if (!t) continue;
    if (auto c = parseTemperature(*t)) {
      m.TempC = *c;
      break;
    }
  }
  if (auto t = readSys("/proc/net/dev")) {
    auto [rx, tx] = parseNetDev(*t);
    m.RxBytes = rx;
    m.TxBytes = tx;
  }
  // ActiveCon is not set here and stays 0.
  m.CoreType = coreType;
  return m;
}

}  // namespace kv
