// How the agent comes back after an installed update: through the init
// script it was installed with (OpenWrt's procd script, else Entware's rc.func
// script), else by executing the new program in its own place.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace kv::ota {

inline constexpr const char* kOpenWrtScript = "/etc/init.d/kelvanor-router";
inline constexpr const char* kEntwareScript = "/opt/etc/init.d/S99kelvanor-router";

// This process's own arguments, without the program name, as the kernel
// keeps them (/proc/self/cmdline); empty when they cannot be read.
std::vector<std::string> ownArguments();

// The init script that restarts the agent (its path under the fs root), or
// "" when neither exists: the program then replaces itself.
std::string restartScript();

// Starts argv (argv[0] a path) as a process of its own: a new session, no
// parent-death signal, its standard streams on /dev/null and no other
// descriptor of the agent. The script's stop ends the agent; the script goes
// on. The child is this process's, so it can be waited for.
Result<pid_t> startDetached(const std::vector<std::string>& argv);

// Replaces this process with program and the agent's own arguments (the
// process keeps its pid for any supervisor): every descriptor above the
// standard streams is closed on the exec (the listening socket must not
// reach the new image), the signal mask is cleared and the usual dispositions
// restored. Returns only when the exec fails.
Status replaceProcess(const std::string& program);

}  // namespace kv::ota
