// Who may connect, and for how long a connection may wait for its head.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kv::api {

// A client address as the bytes of its IP address ("" when unknown).
std::string hostKey(const sockaddr* a);

}  // namespace kv::api
