// The listening socket of the HTTP server, made by the agent itself so that
// its options are the agent's: one dual-stack socket for every interface,
// SO_REUSEADDR only (a second agent on a port in use fails instead of
// binding beside the first), close-on-exec, the system's largest backlog.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace kv::api {

// Splits a listen address into host and port; "" host means every interface.
// "[::1]:8888" gives host "::1".
Result<std::pair<std::string, int>> splitListenAddress(const std::string& listen);

// socket(2), replaceable by tests (a kernel without IPv6).
using SocketFunction = int (*)(int domain, int type, int protocol);

// A bound and listening TCP socket for a listen address such as ":8888",
// "0.0.0.0:8888", "[::1]:0" or "router.lan:8888". An empty host is every
// interface on one IPv6 socket that takes IPv4 too, or IPv4 alone where the
// kernel has no IPv6; a given host keeps its meaning ("0.0.0.0" is IPv4
// only). Errors read like "listen tcp :8888: bind: address already in use".
Result<int> openListenSocket(const std::string& listen, SocketFunction makeSocket = nullptr);

// The port a bound socket has (the one picked for port 0); 0 when unknown.
int boundPort(int fd);

}  // namespace kv::api
