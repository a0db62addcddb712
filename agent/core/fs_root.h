// The file-system root under which the agent looks at the router's system
// files (/proc, /sys, /etc, /opt, /jffs, the lease files). Empty on a real
// router; tests and the demo point it at a folder of fixtures.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Set once at start-up (or by a test before it starts threads).
void setFsRoot(std::string root);
const std::string& fsRoot();
// The root joined with an absolute system path such as "/proc/uptime".
std::string sysPath(std::string_view absolute);

}  // namespace kv
