// What mihomo prints when a configuration it accepted could not be put to
// work: its apply step answers the controller's reload with success and
// only logs, at error level, the listener, TUN, provider or firewall part
// that failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The message of one output line of mihomo that tells of a failed part of
// a configuration's apply ("Start TUN listening error: ..."), in either of
// its log formats (`level=error msg="..."` on a pipe, `ERRO[0000] ...` on
// a terminal); nothing for any other line, errors of traffic included.
std::optional<std::string> applyFailureIn(std::string_view line);

}  // namespace kv
