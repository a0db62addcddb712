/*
 * Finds the version of the installed sing-box or mihomo by running the program and parsing what it
 * prints. coreVersionOf stats the binary and looks up its type, path, size and nanosecond mtime in
 * a process-wide map under a mutex. Only on a miss does it run the program, with a ten-second
 * limit and 16 KiB of output, then parse, log and store the result. singboxDialectOf maps the
 * version to a dialect row.
 */
#include "proxy/core_version.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace kv {
namespace {

// "1.12.22", "1.13.0-beta.2", "v1.19.27": the numbers in front.
bool parseNumbers(std::string_view s, CoreVersion& v) {
  // A leading v is dropped, so v1.19.27 and 1.19.27 parse alike.
  if (s.starts_with('v')) s.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 3) {
    size_t start = i;
    long value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && value < 100000) value = value * 10 + (s[i++] - '0');
    if (i == start) break;
    parts[n++] = static_cast<int>(value);
    if (i >= s.size() || s[i] != '.') break;
    ++i;
  }
  // Major and minor are required and a missing patch stays 0: "1.13.0-beta.2" and "1.13" both give
  // 1.13.0, while "1" fails.
  if (n < 2) return false;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.known = true;
  return true;
}

std::string_view firstWord(std::string_view s) {
  size_t end = s.find_first_of(" \t\r\n");
  return s.substr(0, end);
}

// The line of output that begins with prefix, after it.
std::optional<std::string_view> afterPrefix(std::string_view output, std::string_view prefix) {
  size_t at = 0;
  while (at < output.size()) {
    size_t eol = output.find('\n', at);
    std::string_view line = output.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    // Lines are trimmed before the prefix test, so indented output still matches; the first
    // matching line wins.
    line = trimSpace(line);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

// Cache key: the same path with a new size or mtime is a new key, and the defaulted <=> orders it
// for std::map.
struct FileIdentity {
  std::string coreType;
  std::string path;
  long long size = -1;
  long long mtimeNs = -1;
  auto operator<=>(const FileIdentity&) const = default;
};

constexpr auto kVersionLimit = std::chrono::seconds(10);

}  // namespace

CoreVersion parseSingboxVersion(std::string_view output) {
  CoreVersion v;
  auto rest = afterPrefix(output, "sing-box version ");
  if (!rest) return v;
  std::string_view word = firstWord(trimSpace(*rest));
  // A sing-box word without major.minor leaves the whole result unknown, text included.
  if (!parseNumbers(word, v)) return CoreVersion{};
  v.text = "sing-box " + std::string(word);
  return v;
}

CoreVersion parseMihomoVersion(std::string_view output) {
  CoreVersion v;
  auto rest = afterPrefix(output, "Mihomo Meta ");
  // "Mihomo Meta " is tried first, because "Mihomo " alone would also match it and yield "Meta" as
  // the word.
  if (!rest) rest = afterPrefix(output, "Mihomo ");
  if (!rest) return v;
  std::string_view word = firstWord(trimSpace(*rest));
  if (word.empty()) return v;
  // Unlike sing-box, a word without numbers keeps its text while known stays false.
  if (!parseNumbers(word, v)) v = CoreVersion{};
  v.text = "mihomo " + std::string(word);
  return v;
}

CoreVersion coreVersionOf(const std::string& coreType, const std::string& binaryPath) {
  static std::mutex mu;
  static std::map<FileIdentity, CoreVersion> known;
  struct stat st {};
  // A binary that cannot be stat'ed is unknown and is not cached, so it is asked again next call.
  if (::stat(binaryPath.c_str(), &st) != 0) return CoreVersion{};
  FileIdentity id{coreType, binaryPath, static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu);
    // The lock is released while the program runs, so two callers can both miss and run it; the
    // later store wins.
    if (auto it = known.find(id); it != known.end()) return it->second;
  }
  const bool singbox = coreType == "singbox";
  auto run = proc::runCombinedWithin({binaryPath, singbox ? "version" : "-v"}, {}, kVersionLimit, 16 * 1024);
  CoreVersion v = singbox ? parseSingboxVersion(run.output) : parseMihomoVersion(run.output);
  if (!v.known) {
    std::string why = !run.status ? run.status.error().text : "unrecognised output";
    std::string line = "core version of " + binaryPath + " unreadable (" + why + ")";
    if (singbox) line += ": taken as sing-box 1." + std::to_string(newestSingboxDialect().minor);
    log::line(line);
  }
  std::lock_guard lock(mu);
  // The entry of an older file at the same path goes: one entry per path.
  for (auto it = known.begin(); it != known.end();) it = it->first.path == binaryPath ? known.erase(it) : std::next(it);
  // An unknown result is cached too, so an unreadable binary is run and logged once until the file
  // changes.
  known[id] = v;
  return v;
}

std::string coreVersionText(const CoreVersion& v) { return v.text.empty() ? "неизвестна" : v.text; }

Result<const SingboxDialect*> singboxDialectOf(const CoreVersion& v) {
  // Without a version the newest row is used, matching the "taken as" note logged above.
  if (!v.known) return &newestSingboxDialect();
  // The text minus its "sing-box " prefix is passed on, e.g. "1.12.22".
  return singboxDialectFor(v.major, v.minor, v.text.starts_with("sing-box ") ? v.text.substr(9) : v.text);
}

}  // namespace kv
