// "-self-test": the check a new build passes before the self-update lets it
// replace the running program. It loads a copy of the state into a scratch
// folder, builds the whole agent around it (the core is never started or
// stopped, and the data folder is only read), serves one API request on a
// loopback port of its own and exits.
#pragma once

#include "core/options.h"

namespace kv::api {

// 0 when the program served the request; otherwise 1, with the reason on
// standard error.
int runSelfTest(const Options& opt);

}  // namespace kv::api
