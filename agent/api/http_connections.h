// Who may connect, and for how long a connection may wait for its head.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kv::api {

// The client a connection is counted for: the bytes of an IPv4 address
// (also one that came in on a dual-stack socket as ::ffff:a.b.c.d), the
// first 8 bytes (the /64) of an IPv6 address; "" when unknown.
std::string hostKey(const sockaddr* a);

}  // namespace kv::api
