// mihomo's "listeners" are inbounds the profile opens on the router. One of
// type "tunnel" forwards everything it receives to a fixed address the
// profile names (a port forward into the home network); the others (socks,
// http, mixed, redir, tproxy, tun, shadowsocks and the like) are proxy ports,
// which stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// `entry` is a top-level "listeners" entry as readYAMLTopLevel cut it (its
// key, its value and their lines). nullopt when it holds no tunnel listener.
// Otherwise the entry written anew by libyaml's emitter with the tunnel
// listeners left out (comments do not survive; the other listeners' events,
// anchors and tags do). A listener the agent cannot tell apart from a tunnel
// goes too: an alias, or a mapping with a merge key, a key that is no plain
// text, or a "type" that is no plain text. An empty text means the whole
// entry goes: its value is an alias, or the entry cannot be read on its own
// (a tag handle declared above it, or more than 16384 YAML events).
std::optional<std::string> withoutTunnelListeners(std::string_view entry);

}  // namespace kv
