// The agent's one logger: lines on standard error prefixed with the local
// "YYYY/MM/DD HH:MM:SS " time stamp.
#pragma once

#include <string_view>

namespace kv::log {

void line(std::string_view text);
// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace kv::log
