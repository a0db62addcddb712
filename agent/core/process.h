// Child processes, run with argument lists and never through a shell.
// stdin reads /dev/null, every descriptor but the output pipe is closed in
// the child, and errors read like the system's: "exec: \"uci\": executable
// file not found in $PATH", "exit status 1", "signal: killed".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kv::proc {

// Looks a program up on PATH (a name with a slash is returned as is when it
// exists). nullopt when it cannot be found.
std::optional<std::string> lookPath(const std::string& name);

struct Output {
  std::string output;  // what the child wrote (see the run functions)
  Status status;       // error: could not start, non-zero exit or signal
};

// Runs argv and waits. runCombined captures stdout and stderr together,
// runStdout captures stdout (stderr is discarded), runQuiet discards both.
Output runCombined(const std::vector<std::string>& argv);
Output runStdout(const std::vector<std::string>& argv);
Status runQuiet(const std::vector<std::string>& argv);

// Runs argv on a thread of its own and forgets it (the child is reaped).
void runDetached(std::vector<std::string> argv);

// A child whose stdout and stderr share one pipe.
struct Spawned {
  pid_t pid = -1;
  int outputFd = -1;  // read end, owned by the caller
};
// Starts program with args (argv[0] = program) and the agent's environment
// followed by extraEnv. The program path is used as given (no PATH search).
// The child is tied to the agent: it gets SIGKILL when the agent ends,
// however it ends (SIGKILL included), so a respawned agent never meets a
// child of its predecessor still holding its ports.
Result<Spawned> spawnWithPipe(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnv);

// Waits for pid. Success for exit status 0, otherwise "exit status N" or
// "signal: NAME"; a failed wait gives "wait: REASON".
Status waitPid(pid_t pid);
void killPid(pid_t pid);  // SIGKILL, errors ignored

// Runs argv with the path argv[0] as given (no PATH search), its standard
// streams on /dev/null and no other descriptor, and waits at most limit: a
// child still running then is killed, and the error says "timed out". Other
// errors read as for runQuiet.
Status runQuietWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// What runCombinedWithin saw of a child.
struct BoundedRun {
  std::string output;     // stdout and stderr together, at most its cap
  Status status;          // as for runCombined, or "timed out after N ms"
  bool started = false;   // false: the program could not be started at all
  bool timedOut = false;  // killed at the limit
};
// Runs argv with the path argv[0] as given (no PATH search), the agent's
// environment followed by extraEnv, stdout and stderr captured together
// (bytes beyond maxOutput are read and dropped), and waits at most limit: a
// child still running then gets SIGKILL.
BoundedRun runCombinedWithin(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             std::chrono::milliseconds limit, size_t maxOutput = 64 * 1024);
// Processes other than this one, zombies left out, whose command line is
// exactly argv (read from /proc).
std::vector<pid_t> findByCommandLine(const std::vector<std::string>& argv);
// The parent process of pid, or -1 when pid is gone.
pid_t parentOf(pid_t pid);
// The program file pid runs, resolved (a " (deleted)" mark dropped); empty
// when it cannot be read.
std::string programOf(pid_t pid);
// SIGKILLs pid, a process this one did not start, if its command line is
// still exactly argv, and waits up to limit for it to end. The check and the
// signal go through a pidfd where the kernel has them, so a pid taken over
// by an unrelated process is never hit. True when no process with that
// command line runs under pid any more.
bool killForeign(pid_t pid, const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The argv/envp form of a list of strings (null-terminated), pointing into it.
std::vector<char*> argvPointers(std::vector<std::string>& v);

// "exit status 3" / "signal: killed" for a raw wait status.
std::string describeWaitStatus(int status);

}  // namespace kv::proc
