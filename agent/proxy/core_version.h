// The installed core's version, asked of the program itself ("sing-box
// version", "mihomo -v") once per program file and again when the file
// changes (path, size and modification time), so an upgraded package is
// seen without a restart of the agent.
#pragma once

#include <string>
#include <string_view>

#include "subscription/singbox_dialect.h"

namespace kv {

struct CoreVersion {
  bool known = false;
  int major = 0, minor = 0, patch = 0;
  std::string text;  // "sing-box 1.12.22", "mihomo v1.19.27"; "" when unknown
  bool operator==(const CoreVersion&) const = default;
};

// The first line of "sing-box version": "sing-box version 1.12.22".
CoreVersion parseSingboxVersion(std::string_view output);
// "mihomo -v": "Mihomo Meta v1.19.27 linux arm64 with go1.24.4 <build time>".
// A build without a release number (alpha-1a2b3c) is named but not known.
CoreVersion parseMihomoVersion(std::string_view output);

// The version of the core program at binaryPath ("singbox" or another
// core type: mihomo). Runs the program at most once per file identity; a
// version it cannot read is logged once and returned unknown. Thread-safe.
CoreVersion coreVersionOf(const std::string& coreType, const std::string& binaryPath);

// What the panel and the log call it: its text, or "неизвестна".
std::string coreVersionText(const CoreVersion& v);

// The dialect row for the installed sing-box: its own, or the newest known
// when its version is unreadable. Fails, with a Russian text, for a release
// older than the oldest row.
Result<const SingboxDialect*> singboxDialectOf(const CoreVersion& v);

}  // namespace kv
