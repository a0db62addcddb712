// Where the router's own web interface (OpenWrt's LuCI, served by uhttpd)
// answers, for the panel's link to it.
#pragma once

#include <string_view>

namespace kv {

// The port LuCI is reached on, read from uhttpd's configuration text
// (/etc/config/uhttpd): 443 where uhttpd listens there and either sends
// plain HTTP on to HTTPS (redirect_https) or has no plain port 80; else 80.
// Only uhttpd's main instance ("config uhttpd 'main'", or the first uhttpd
// section) counts; a configuration without one gives 80, uhttpd's default.
int luciPortOf(std::string_view uhttpdConfig);

// 0 when the router has no LuCI (not OpenWrt, or LuCI not installed: no
// /www/cgi-bin/luci under the file-system root); otherwise luciPortOf() of
// its uhttpd configuration.
int detectLuciPort();

}  // namespace kv
