// The paths the options leave to the platform: the core program when
// -mihomo is not given, and the data folder made absolute (sing-box changes
// into -D before it reads -c, so a relative profile path would point into
// the wrong folder).
#pragma once

#include <string>

#include "core/options.h"

namespace kv {

// Where the sing-box packages put the program: /usr/bin/sing-box (OpenWrt),
// /opt/bin/sing-box (Entware), else ./sing-box when it exists.
std::string defaultSingboxBin();

// Fills in what the command line left open: for -core singbox without
// -mihomo the sing-box program, and the data folder as an absolute path.
void settleOptionPaths(ParsedOptions& parsed);

}  // namespace kv
