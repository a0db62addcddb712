// MihomoManager owns the proxy core: it writes the core's profile, starts and
// stops the core (as a child process, or through an init.d script in service
// mode), opens the firewall for the TUN device, keeps the core's recent
// output lines, and talks to the core's Clash-style REST controller.
//
// Texts of this class call the core "mihomo" whichever core runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "core/state.h"
#include "proxy/tun_firewall.h"

namespace kv {

struct CoreChild;
struct Greeting;
struct Probation;

inline constexpr const char* kTunDevice = "kv-tun";
inline constexpr const char* kTargetGroup = "🚀 KELVANOR VPN";

// One member of the main selector group as the panel sees it.
struct ProxyInfo {
  std::string Name;
  std::string Type;
  long long DelayMs = 0;
  bool operator==(const ProxyInfo&) const = default;
};

// The main selector group as the panel sees it.
struct ProxyGroupView {
  std::string Group;
  std::string Now;
  std::vector<ProxyInfo> Proxies;
};

// What the supervisor itself knows of the core's line of starts, beyond
// what its controller says: for the status reply.
struct CoreCondition {
  enum class Phase {
    Stopped,     // never started, or stopped by Stop
    Starting,    // started (by the agent or a restart); see `answered`
    Restarting,  // direct mode: stopped by itself, the next start is due at retryAt
    Failed,      // the last start failed and no restart follows
  };
  Phase phase = Phase::Stopped;
  // Restarting after a stop: the core's last words (may be empty) and how it
  // ended ("exit status 1", "signal: killed"). Restarting after a failed
  // restart, or Failed: that start's error.
  std::string words;
  std::string ending;
  std::string error;
  std::chrono::steady_clock::time_point since;    // when the phase began (on the restart clock)
  std::chrono::steady_clock::time_point retryAt;  // Restarting: when the next start runs (on the restart clock)
  bool answered = false;                          // Starting: the controller has answered since this start
};

// What the status reply asks the core: whether it runs and, when it does,
// its main selector group (none when that cannot be read).
struct CoreLook {
  bool running = false;
  std::optional<ProxyGroupView> group;
};

// The answer of a controller request.
struct APIResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was cut at the client's cap: never parse it
};

// Splits the core's output into lines. Each Write handles one chunk on its
// own: a line that arrives in two chunks becomes two lines. Pieces that are
// blank after trimming are dropped; the others go to onLine untrimmed.
struct logWriter {
  std::function<void(std::string_view line)> onLine;
  // Always consumes the whole chunk.
  Result<size_t> Write(std::string_view chunk) const;
};

// "http://" + addr unless addr already starts with "http://" or "https://"
// (case-sensitive).
std::string controllerBase(const std::string& addr);
// Percent-escapes one URL path segment: letters, digits and "-_.~$&+:=@"
// stay, every other byte becomes %XX (upper-case hex).
std::string escapePathSegment(std::string_view s);
// Percent-escapes a query value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string escapeQueryValue(std::string_view s);
// Picks the main selector group out of a GET /proxies answer: a Selector
// whose key contains "KELVANOR" (in upper case) wins, else any selector
// other than "GLOBAL".
Result<ProxyGroupView> parseMainGroup(std::string_view proxiesJson);
// A latency answer: a JSON object of member name to integer delay.
Result<std::map<std::string, long long>> parseDelays(std::string_view json);

// The core program's own verdict on a candidate profile.
struct CheckVerdict {
  enum class Kind { Passed, Refused, NotChecked };
  Kind kind = Kind::NotChecked;
  std::string detail;  // Refused: the core's reason; NotChecked: why there is no verdict
};
// Judges a run of the core's check: exit status 0 passes; a core that does
// not know the check (an unknown flag or command), a run that could not
// start, timed out or was killed by a signal, and a check that failed on a
// geodata download (mihomo) give no verdict; any other
// failure refuses, with the core's reason.
CheckVerdict judgeCheck(const proc::BoundedRun& run);
// The line of a core's output that says why it failed: the last one that
// reads as an error (fatal, error, panic) or else the last one, without
// terminal colours, the check's own summary lines left out, a logfmt
// msg="..." taken out of its line and cut to 300 bytes. Empty when the
// output holds no line.
std::string coreReason(std::string_view output);

// Why a core started on a new profile was given up, and what became of the
// previous profile.
struct NewProfileFailure {
  bool noAnswer = false;  // its controller did not answer in time; otherwise it stopped
  std::string reason;     // it stopped: its own last words and how it ended
  bool restored = false;  // the previous profile (".bak") is back in place
  Status restart;         // the start on the restored profile
};

// A candidate profile after InstallProfile.
struct ProfileInstall {
  bool unchanged = false;              // the same bytes were in place: nothing was checked or written
  std::optional<std::string> refused;  // the core's check refused it (its reason): nothing was written
};

// A start on a new profile, as far as it is known when StartOnNewProfile returns.
struct NewProfileStart {
  Status started;                            // the start itself
  std::optional<NewProfileFailure> failure;  // found before the return
};

class MihomoManager {
 public:
  // Only the exact text "singbox" selects sing-box; anything else is mihomo.
  MihomoManager(const std::string& core, const std::string& binaryPath, const std::string& workDir,
                const std::string& controllerAddr, const std::string& secret);
  ~MihomoManager();
  MihomoManager(const MihomoManager&) = delete;
  MihomoManager& operator=(const MihomoManager&) = delete;

  // Set once right after construction; empty means direct mode.
  std::string ServiceCmd;

  const std::string CoreType;  // "mihomo" or "singbox"
  const std::string BinaryPath;
  const std::string WorkDir;
  const std::string ConfigPath;  // WorkDir (made absolute) + "/config.yaml" or "/config.json"
  // The core's own home (its "-d" / "-D"): WorkDir made absolute + "/core".
  // Every path of the profile must stay in its "files" folder, checked
  // again before each start.
  const std::string CoreHome;
  const std::string ControllerAddr;
  const std::string Secret;

  // Writes the profile atomically, keeping the previous one as ".bak".
  // Overlapping writes are serialised.
  Status WriteConfigAtomic(std::string_view profile);
  // The profile write of activation and refresh: the candidate is staged
  // beside the profile and checked by the core program itself (bounded by
  // checkLimit); a candidate it refuses is removed and the profile in place
  // and its ".bak" stay as they are. A passed candidate, or one that could
  // not be checked (no core program, a core without the check), replaces
  // the profile, the previous one kept as ".bak". With keepIfUnchanged a
  // candidate byte-identical to the profile in place is left alone. Writes
  // and checks are serialised. The error: the candidate could not be
  // written.
  Result<ProfileInstall> InstallProfile(std::string_view profile, bool keepIfUnchanged);
  // Runs the core program's check on a profile file (bounded by checkLimit)
  // and notes its output and verdict in the log ring.
  CheckVerdict CheckProfileFile(const std::string& path);
  // Before each start (and for the first refresh's timing): the installed
  // profile names no path outside the core's files folder (a missing
  // profile names none), and that folder exists.
  Status checkProfilePaths() const;
  // Starts the core, or restarts it when this manager started it before.
  Status Start();
  // Start() on a profile just installed, then a watch on a thread of the
  // manager: if the core stops within deathWindow (direct mode; or before
  // its controller first answered), or its controller has not answered
  // within answerWindow, the ".bak" is put back and the core started on it
  // (without a ".bak" the failure is only reported). Returns once the
  // controller answered, a failure is found, or replyWait has passed; what
  // the watch finds later reaches the failure handler only. A later Start
  // or Stop ends the watch.
  NewProfileStart StartOnNewProfile();
  // A profile just installed, put to work: a running mihomo reloads it in
  // place (PUT /configs?force=true with the profile's absolute path), keeping
  // its process and the home's connections; when that is refused, the core
  // logs a failed part of the apply, or its controller stops answering, or
  // for sing-box (which has no such call) or a core that is not running,
  // StartOnNewProfile() as before. A core of its own (direct mode) that took
  // the profile is watched as a start on it would be: should it stop within
  // deathWindow, the ".bak" is put back and the core started on it, the
  // failure going to the failure handler.
  NewProfileStart ApplyNewProfile();
  // The reload in place alone: ok once the core took the profile, printed
  // no failed part of the apply within reloadLogWait (direct mode), and its
  // controller answers again; the error says why not. Under the profile
  // write lock, so no other profile is put in place while the core reads it.
  Status ReloadInPlace();
  std::chrono::milliseconds reloadLogWait{300};
  // Reads the controller's GET /traffic stream, one JSON line at a time, to
  // onLine, until the stream ends, fails, or keepGoing (asked about once a
  // second) says false. The error: the stream could not be opened or broke.
  Status StreamTraffic(const std::function<void(std::string_view line)>& onLine,
                       const std::function<bool()>& keepGoing) const;
  // Every failure the watch finds, on the watch's thread, holding none of
  // the manager's locks. Setting it waits for a call in progress, so a
  // caller that sets an empty handler may then go away.
  void SetNewProfileFailureHandler(std::function<void(const NewProfileFailure&)> handler);
  Status Stop();
  // The agent is ending (SIGTERM, SIGINT): no Start runs from now on, and in
  // direct mode the core is stopped through Stop, which also removes the
  // firewall openings. A core of service mode belongs to its init script and
  // keeps running.
  Status Shutdown();
  // Whether the core runs: in direct mode a child of this manager that has
  // not ended, in service mode a controller that answers.
  bool CoreRunning() const;
  // Start() unless the core runs.
  Status EnsureRunning();
  // The phase of the core's line of starts. Never waits for a Start or Stop
  // in progress.
  CoreCondition Condition() const;
  // Direct mode, once at start-up before the first Start: stops every core
  // still running this manager's exact command line, left behind by an
  // earlier agent that ended without stopping it (an agent older than the
  // parent-death tie, or a core that shed the tie), so the core this agent
  // starts is the only one. Each is noted in the log ring; returns how many
  // were stopped. Service mode leaves the core to the init.d script.
  int StopLeftoverCores();
  // The newest n lines of the log ring (all of them for n <= 0 or n >= size).
  std::vector<std::string> RecentLogs(int n) const;

  // Whether the controller may be called now, secret and all: never while
  // the agent knows no core of its own runs (direct mode: no live child;
  // service mode: stopped by the script). In direct mode, before the first
  // call to a child, the listening socket on the controller port must be
  // that child's (its inode among the child's descriptors); a stranger
  // there is logged once and becomes the status reason. An error says why
  // not.
  Status controllerReady() const;
  // Seam for tests that stand a controller of their own in for the core:
  // replaces controllerReady's judgement when set (before the first call).
  std::function<Status()> controllerGate;

  // Controller client: one request each, no lock, 5-second limit; nothing
  // is sent unless controllerReady.
  Result<APIResponse> doAPI(const std::string& method, const std::string& path,
                            const std::optional<std::string>& body) const;
  bool IsRunning() const;
  // IsRunning() and GetMainProxies() for the status reply, both asked side
  // by side: the group counts only when the core runs.
  CoreLook LookAtCore() const;
  Status SetMode(const RouterMode& mode) const;
  // GET /configs: the mode the core runs in, as it spells it.
  Result<std::string> GetMode() const;
  // mihomo: the main selector group chosen in GLOBAL, the group its global
  // mode routes through. Fails when GLOBAL (a profile may define its own)
  // is no selector or lacks the main group.
  Status SelectMainInGlobal() const;
  // SetMode, then the mode read back (a core that answered the change but
  // kept its mode is an error), then, for mihomo in global mode,
  // SelectMainInGlobal.
  Status ApplyMode(const RouterMode& mode) const;
  // Called on the manager's keeper thread, holding none of its locks, when
  // the controller of a core this manager started (Start, a restart, a
  // start on a new profile) first answers. Setting it waits for a call in
  // progress, so a caller that sets an empty handler may then go away.
  void SetCoreAnsweredHandler(std::function<void()> handler);
  Result<ProxyGroupView> GetMainProxies() const;
  Status SelectProxy(const std::string& group, const std::string& name) const;
  Result<std::map<std::string, long long>> PingGroup(const std::string& group) const;

  // Adds one line to the ring (trimmed, prefixed with the local time of day).
  void appendLog(std::string_view line);

  static constexpr int logLimit = 120;

  // Direct mode: a core that stops by itself (not by Start or Stop) is
  // started again after a pause of 1 s, doubled after each stop up to 60 s;
  // one that stayed up restartResetAfter starts the count afresh. Seams for
  // tests, set before the first Start: the clock that measures the up-time,
  // and the pause, which must return early once the token is stopped (by a
  // Start or Stop, or the manager's end).
  std::function<std::chrono::steady_clock::time_point()> restartClock;
  std::function<void(std::chrono::milliseconds, std::stop_token)> restartPause;
  static constexpr std::chrono::milliseconds firstRestartDelay{1000};
  static constexpr std::chrono::milliseconds maxRestartDelay{60000};
  static constexpr std::chrono::minutes restartResetAfter{5};
  // Bounds of the profile check and the watch of a new profile; the windows
  // come from endpoints() (the dev build may shorten them).
  std::chrono::milliseconds checkLimit{30000};
  std::chrono::milliseconds deathWindow;
  std::chrono::milliseconds answerWindow;
  std::chrono::milliseconds replyWait{5000};

  // The core's command line (argv[0] is BinaryPath) and the entries appended
  // to the agent's environment, for CoreType.
  std::vector<std::string> coreArgs() const;
  std::vector<std::string> coreEnv() const;
  // The same for a run on profilePath: sing-box also gets the
  // ENABLE_DEPRECATED_ switches its release needs for that profile.
  std::vector<std::string> coreEnv(const std::string& profilePath) const;
  // The check's command line for a profile file: "-t -d CoreHome -f FILE"
  // (mihomo) or "check -D CoreHome -c FILE" (sing-box).
  std::vector<std::string> checkArgs(const std::string& profilePath) const;

  struct Impl;  // defined in mihomo_manager_impl.h

 private:
  // Under the manager's lock: stops the recorded child (or runs the
  // script's restart) and starts a new one in the line of `generation`;
  // `probation` is the watch of a start on a new profile, if any.
  Status startLocked(const std::stop_token& generation, const std::shared_ptr<Probation>& probation);
  // The watch thread: restarts of stopped cores and the watch of new profiles.
  void keep();
  void onStopped(const std::shared_ptr<CoreChild>& child);
  void look(const std::shared_ptr<Probation>& probation);
  void giveUp(const std::shared_ptr<Probation>& probation, NewProfileFailure failure);
  // Under writeMu: the reload in place of the profile, read back through
  // `child`'s output when there is one.
  Status reloadLocked(const std::shared_ptr<CoreChild>& child);
  // Under writeMu: the watch of `child` after it took the profile in place;
  // false when it has stopped already.
  bool watchReloaded(const std::shared_ptr<CoreChild>& child);
  void greet(const std::shared_ptr<Greeting>& greeting);
  Status startThreads();
  // StopLeftoverCores for one command line; self is this program's path.
  int stopLeftovers(const std::vector<std::string>& argv, const std::string& self);
  // Under mu: records the outcome of a start of the current line.
  void noteStart(const Status& started);
  // The controller answered (or not) just now.
  void noteAnswer(bool answered) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
