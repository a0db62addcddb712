// The local end of an accepted connection as an address a browser can open.
#pragma once

#include <string>

namespace kv::api {

// "192.168.1.1:8888" for IPv4 (also when it came in on a dual-stack socket as
// ::ffff:192.168.1.1), "[fd00::1]:8888" for IPv6 (a zone left out); "" when
// the socket has no such address.
std::string socketLocalAddress(int fd);

}  // namespace kv::api
