// Who serves the controller port: the agent sends its secret only to a
// controller served by its own core. Read from the real /proc, never under
// the file-system root of fixtures (the child is a real process): the
// listening sockets of /proc/net/tcp and tcp6, and the sockets a process
// holds among its /proc/<pid>/fd links.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

namespace kv {

// The inodes of the sockets listening on `port` in the text of
// /proc/net/tcp or /proc/net/tcp6 (state 0A, any local address).
std::set<unsigned long> listeningSocketInodes(std::string_view procNetTCP, int port);

// The port a controller address names: "host:port", "[v6]:port", or an
// "http://" / "https://" URL (80 / 443 without a port). 0 when none.
int controllerPortOf(const std::string& addr);

enum class PortOwner {
  NotListening,  // nobody listens on the port (yet)
  Process,       // every listening socket on it belongs to the process
  Other,         // a socket on it belongs to someone else
};
// Whether process `pid` holds every socket listening on `port`.
PortOwner portOwner(pid_t pid, int port);

}  // namespace kv
