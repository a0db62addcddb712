// The mirror's SHA256SUMS list: the hash it gives for an asset and the
// release its comment lines describe.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "router/self_update.h"
#include "router/text_fields.h"

namespace kv::ota {

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970, or -1.
long long parseUTC(std::string_view s) {
  // Only the exact 20-character form with every separator in place is accepted.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return -1;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      // A non-digit makes num return -1, which fails the range check below for every field.
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  // Day 31 passes for any month and second 60 is allowed; timegm normalises such values into the
  // following month or minute.
  if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 ||
      t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60) {
    return -1;
  }
  return static_cast<long long>(::timegm(&t));
}

// "YYYY-MM-DD" as the end of that day (the next midnight, UTC), or -1.
long long parseDayEnd(std::string_view s) {
  if (s.size() != 10) return -1;
  long long start = parseUTC(std::string(s) + "T00:00:00Z");
  // Adding 86400 seconds moves the day's midnight to the next one, so a list stays valid through
  // its whole expiry day.
  return start < 0 ? -1 : start + 24 * 60 * 60;
}

}  // namespace

std::string parseSHA256Sums(std::string_view list, std::string_view name) {
  for (std::string_view line : text::splitLines(list)) {
    auto f = text::splitFields(line);
    if (f.size() < 2) continue;
    std::string_view file = f[1];
    // A leading '*' marks binary mode in sha256sum output and is not part of the name.
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return text::toLowerASCII(f[0]);
  }
  return "";
}

ReleaseInfo parseReleaseInfo(std::string_view list) {
  ReleaseInfo r;
  bool version = false, date = false, expires = false;
  for (std::string_view line : text::splitLines(list)) {
    auto f = text::splitFields(line);
    // Only comment lines of exactly three fields, "# key value", count, and for each key only the
    // first such line is used.
    if (f.size() != 3 || f[0] != "#") continue;
    if (f[1] == "version" && !version) {
      version = true;
      r.version = std::string(f[2]);
    } else if (f[1] == "date" && !date) {
      date = true;
      r.date = parseUTC(f[2]);
    } else if (f[1] == "expires" && !expires) {
      expires = true;
      r.expires = parseDayEnd(f[2]);
    }
  }
  return r;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] >= '0' && v[i] <= '9') continue;
      // A character other than a digit or a dot, or an empty part (a leading, trailing or doubled
      // dot), makes the version unreadable.
      if ((i < v.size() && v[i] != '.') || i == start) return std::nullopt;
      std::string_view p = v.substr(start, i - start);
      while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
      out.push_back(p);
      start = i + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0".
    std::string_view x = i < pa->size() ? (*pa)[i] : "0", y = i < pb->size() ? (*pb)[i] : "0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kv::ota
