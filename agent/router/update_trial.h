// The trial of an installed update and its way back. Beside the program file,
// on the same file system, the update leaves:
//   <program>.prev        the program it replaced;
//   <program>.trial       the new program is on trial: the number of its starts
//                         so far (the init script's launcher counts them);
// and the launcher, when the program has started three times without serving
// for 60 seconds, puts ".prev" back and leaves
//   <program>.rolledback  the rolled-back program reports it once at start.
// Every marker is written whole (a temporary file renamed over it).
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/state.h"

namespace kv::ota {

std::string previousProgram(const std::string& program);   // program + ".prev"
std::string trialMarker(const std::string& program);       // program + ".trial"
std::string rolledBackMarker(const std::string& program);  // program + ".rolledback"

// The last_error of an agent that was put back after a failed update.
std::string rolledBackMessage();  // "обновление не запустилось, возвращена версия X"

// Keeps the program file as ".prev" before the update replaces it: a second
// name for the same file (a copy where the file system has no hard links),
// put in place by a rename.
Status keepPrevious(const std::string& program);
// The replaced program is on trial: the marker with no start counted yet.
Status beginTrial(const std::string& program);

// At start-up: a rolled-back marker becomes the state's last_error (saved)
// and is removed.
void reportRollback(State& state);
// Once the listener is bound: after `serving` the program has proven itself
// and its trial marker is removed (on a thread of its own).
void endTrialAfterServing(std::chrono::milliseconds serving = std::chrono::seconds(60));

}  // namespace kv::ota
