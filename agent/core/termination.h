// An orderly end on SIGTERM (an init script's stop, procd, kill) and SIGINT
// (Ctrl-C): the signals are blocked in every thread and taken by one thread
// of their own with sigwait, so what the end does (stopping the core,
// removing firewall rules, logging) runs as ordinary code, not in a signal
// handler. Children get an empty signal mask (see process.h).
#pragma once

#include <functional>

#include "core/error.h"

namespace kv {

// Blocks SIGTERM and SIGINT in the calling thread; threads it starts later
// inherit the mask. Call it first in main, before any thread exists: a signal
// that comes before the watcher runs then waits for it instead of ending the
// process.
void blockTerminationSignals();

// Starts the thread that waits for SIGTERM or SIGINT and then calls
// onSignal with the signal's number, once; onSignal ends the process.
Status watchTerminationSignals(std::function<void(int number)> onSignal);

}  // namespace kv
