// The platform probe and the two build constants reported everywhere.
#pragma once

#include <string>

#include "build_config.h"

namespace kv {

inline constexpr const char* kAgentVersion = build::kVersion;  // "2.5.0"
inline constexpr const char* kArch = build::kArch;             // "arm64" on aarch64 builds
inline constexpr long long kBuildEpoch = build::kBuildEpoch;   // seconds since 1970, UTC

// "openwrt", "keenetic", "asus", "entware" or "linux"; probes the file
// system (under fsRoot()) afresh on every call.
std::string DetectPlatform();
std::string defaultDataDir();
std::string defaultMihomoBin();

// True when the path (taken as is, not under the fs root) can be stat'ed.
bool pathExists(const std::string& path);

}  // namespace kv
