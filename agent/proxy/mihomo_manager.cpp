// The core supervisor: profile writes, start and stop (child process or
// init.d script) and the log ring of the core's output.
//
// Threads of a direct start:
//   - the wait thread of the child: the only place that reaps it;
//   - the reader of the child's output pipe;
//   - one log thread per manager that moves queued lines into the ring;
//   - one keeper thread per manager (core_keeper.cpp) that restarts a core
//     that stopped by itself and watches a core started on a new profile.
// The first two never take `mu`: they hand their lines and events to
// queues, so a Start or Stop holding `mu` while it waits for the old child
// to end can never block them. They own what they touch through shared
// pointers and are detached, so a manager can be destroyed while a child
// still runs.
#include "proxy/mihomo_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/endpoints.h"
#include "core/files.h"
#include "core/platform.h"
#include "core/text.h"
#include "proxy/apply_log.h"
#include "proxy/core_version.h"
#include "proxy/mihomo_manager_impl.h"
#include "subscription/core_paths.h"

namespace kv {

namespace {

std::string coreTypeOf(const std::string& core) { return core == "singbox" ? "singbox" : "mihomo"; }

// The core is given its profile by an absolute path: sing-box changes into
// its home before it opens a relative one.
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

// The newest output of a child kept for its last words, in bytes.
constexpr size_t kLastOutputBytes = 4096;

// Runs on the wait thread of a child: reaps it, logs how it ended and, when
// it stopped by itself, tells the keeper.
void watchChild(const std::shared_ptr<CoreChild>& child, LineQueue& lines, KeeperQueue& events) {
  siginfo_t info{};
  // Learn that the child ended without reaping it yet, so the pid stays
  // reserved until `reaped` is set under the lock.
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Status st;
  bool byItself = false;
  {
    std::lock_guard lock(child->m);
    st = proc::waitPid(child->pid);
    child->reaped = true;
    child->ending = st ? "exit status 0" : st.error().text;
    byItself = !child->stoppedByAgent;
  }
  child->cv.notify_all();
  lines.push(st ? "mihomo exited cleanly" : "mihomo stopped: " + st.error().text);
  if (byItself) events.push(child);
}

void killAndAwait(CoreChild& child) {
  std::unique_lock lock(child.m);
  if (!child.reaped) {
    child.stoppedByAgent = true;
    proc::killPid(child.pid);
  }
  child.cv.wait(lock, [&] { return child.reaped; });
}

// Runs the init.d script with one action; "service restart failed: ..." or
// "service stop failed: ..." with the run error and the combined output.
Status runService(const std::string& script, const std::string& action) {
  auto out = proc::runCombined({script, action});
  if (!out.status) return fail("service " + action + " failed: " + out.status.error().text + " (" + out.output + ")");
  return {};
}

void readOutput(int fd, const std::shared_ptr<LineQueue>& queue, const std::shared_ptr<CoreChild>& child) {
  logWriter writer{[&queue, &child](std::string_view line) {
    if (child->scanningApply) {
      if (auto failed = applyFailureIn(line)) {
        std::lock_guard lock(child->m);
        if (!child->applyFailure) child->applyFailure = std::move(failed);
      }
    }
    queue->push(std::string(line));
  }};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    (void)writer.Write(chunk);
    {
      std::lock_guard lock(child->m);
      child->lastOutput.append(chunk);
      if (child->lastOutput.size() > kLastOutputBytes) {
        child->lastOutput.erase(0, child->lastOutput.size() - kLastOutputBytes);
      }
    }
    child->cv.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lock(child->m);
    child->outputClosed = true;
  }
  child->cv.notify_all();
}

}  // namespace

Result<size_t> logWriter::Write(std::string_view chunk) const {
  size_t start = 0;
  while (start <= chunk.size()) {
    size_t end = chunk.find('\n', start);
    if (end == std::string_view::npos) end = chunk.size();
    std::string_view piece = chunk.substr(start, end - start);
    if (onLine && !trimSpace(piece).empty()) onLine(piece);
    start = end + 1;
  }
  return chunk.size();
}

MihomoManager::MihomoManager(const std::string& core, const std::string& binaryPath, const std::string& workDir,
                             const std::string& controllerAddr, const std::string& secret)
    : CoreType(coreTypeOf(core)),
      BinaryPath(binaryPath),
      WorkDir(workDir),
      ConfigPath(joinPath(absoluteDir(workDir), CoreType == "singbox" ? "config.json" : "config.yaml")),
      CoreHome(coreHomeOf(workDir)),
      ControllerAddr(controllerAddr),
      Secret(secret),
      restartClock([] { return std::chrono::steady_clock::now(); }),
      restartPause([](std::chrono::milliseconds delay, const std::stop_token& stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, delay, [] { return false; });
      }),
      deathWindow(endpoints().newProfileDeathWindow),
      answerWindow(endpoints().newProfileAnswerWindow),
      impl_(std::make_unique<Impl>()) {}

// The core keeps running: children are never killed here. Their wait and
// reader threads hold only the shared queues and child record. A pending
// restart or watch ends.
MihomoManager::~MihomoManager() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->generation.request_stop();
  }
  {
    std::lock_guard lock(impl_->events->m);
    impl_->events->closed = true;
  }
  impl_->events->cv.notify_all();
  if (impl_->keeper.joinable()) impl_->keeper.join();
  {
    std::lock_guard lock(impl_->queue->m);
    impl_->queue->closed = true;
  }
  impl_->queue->cv.notify_all();
  if (impl_->drainer.joinable()) impl_->drainer.join();
}

std::vector<std::string> MihomoManager::coreArgs() const {
  if (CoreType == "singbox") return {BinaryPath, "run", "-D", CoreHome, "-c", ConfigPath};
  return {BinaryPath, "-d", CoreHome, "-f", ConfigPath};
}

std::vector<std::string> MihomoManager::coreEnv() const { return coreEnv(ConfigPath); }

std::vector<std::string> MihomoManager::coreEnv(const std::string& profilePath) const {
  if (CoreType != "singbox") return {"GOMEMLIMIT=24MiB", "GOGC=20"};
  std::vector<std::string> env = {"GOMEMLIMIT=14MiB", "GOGC=15"};
  auto dialect = singboxDialectOf(coreVersionOf(CoreType, BinaryPath));
  auto profile = readFile(profilePath);
  if (dialect && profile) {
    for (std::string& sw : singboxSwitchesFor(*profile, **dialect)) env.push_back(std::move(sw));
  }
  return env;
}

std::vector<std::string> MihomoManager::checkArgs(const std::string& profilePath) const {
  // -D as for the run, so paths inside the profile resolve as they will.
  if (CoreType == "singbox") return {BinaryPath, "check", "-D", CoreHome, "-c", profilePath};
  return {BinaryPath, "-t", "-d", CoreHome, "-f", profilePath};
}

Status MihomoManager::WriteConfigAtomic(std::string_view profile) {
  std::lock_guard lock(impl_->writeMu);
  if (auto st = makeDirs(WorkDir); !st) return st;
  if (auto old = readFile(ConfigPath); old && !old->empty()) {
    // Replaced whole like the profile, so a full flash never leaves a cut
    // backup; a lost backup does not stop the write.
    (void)writeFileAtomic(ConfigPath + ".bak", *old);
  }
  auto st = writeFileAtomic(ConfigPath, profile);
  if (st) ++impl_->installed;
  return st;
}

// Under mu: the log and keeper threads, started with the first start.
Status MihomoManager::startThreads() {
  Impl& impl = *impl_;
  try {
    if (!impl.drainer.joinable()) {
      impl.drainer = std::thread([this, queue = impl.queue] {
        std::unique_lock qlock(queue->m);
        for (;;) {
          queue->cv.wait(qlock, [&] { return queue->closed || !queue->lines.empty(); });
          if (queue->lines.empty()) return;  // closed and drained
          std::string line = std::move(queue->lines.front());
          queue->lines.pop_front();
          qlock.unlock();
          appendLog(line);
          qlock.lock();
        }
      });
    }
    if (!impl.keeper.joinable()) impl.keeper = std::thread([this] { keep(); });
  } catch (const std::system_error& e) {
    return fail(std::string("start log thread: ") + e.what());
  }
  return {};
}

Status MihomoManager::startLocked(const std::stop_token& generation, const std::shared_ptr<Probation>& probation) {
  Impl& impl = *impl_;
  if (impl.shuttingDown) return fail("the agent is stopping");
  if (auto st = startThreads(); !st) return st;
  if (auto st = checkProfilePaths(); !st) {
    impl.queue->push("mihomo not started: " + st.error().text);
    return st;
  }
  if (!ServiceCmd.empty()) {
    impl.serviceStopped = false;
    return runService(ServiceCmd, "restart");
  }

  if (impl.cmd) {
    killAndAwait(*impl.cmd);
    impl.setCmd(nullptr);
  }
  struct stat st {};
  if (::stat(BinaryPath.c_str(), &st) != 0) {
    return fail(Error("ядро mihomo не найдено по пути " + BinaryPath, ErrorKind::CoreMissing));
  }

  applyTunFirewall();

  auto spawned = proc::spawnWithPipe(BinaryPath, coreArgs(), coreEnv());
  if (!spawned) return fail(spawned.error());

  auto child = std::make_shared<CoreChild>();
  child->pid = spawned->pid;
  child->generation = generation;
  child->startedAt = restartClock();
  child->probation = probation;
  try {
    std::thread([child, queue = impl.queue, events = impl.events] { watchChild(child, *queue, *events); }).detach();
  } catch (const std::system_error& e) {
    proc::killPid(child->pid);
    (void)proc::waitPid(child->pid);
    ::close(spawned->outputFd);
    return fail(std::string("start wait thread: ") + e.what());
  }
  impl.setCmd(child);
  try {
    std::thread([fd = spawned->outputFd, queue = impl.queue, child] { readOutput(fd, queue, child); }).detach();
  } catch (const std::system_error&) {
    // Without a reader the core's output is lost; the core itself is fine.
    ::close(spawned->outputFd);
    std::lock_guard lock(child->m);
    child->outputClosed = true;
  }
  return {};
}

Status MihomoManager::checkProfilePaths() const {
  if (auto st = makeDirs(joinPath(CoreHome, std::string(kCoreFilesDir))); !st) return st;
  auto profile = readFile(ConfigPath);
  if (!profile) {
    if (!pathExists(ConfigPath)) return {};
    return fail(profile.error());
  }
  return checkCoreProfilePaths(CoreType, *profile, CoreHome);
}

void MihomoManager::noteStart(const Status& started) {
  CoreCondition c;
  c.since = restartClock();
  if (started) {
    c.phase = CoreCondition::Phase::Starting;
    if (impl_->greets) {
      auto greeting = std::make_shared<Greeting>(impl_->generation.get_token(), std::chrono::steady_clock::now());
      {
        std::lock_guard events(impl_->events->m);
        impl_->events->greeting = std::move(greeting);
      }
      impl_->events->cv.notify_all();
    }
  } else {
    c.phase = CoreCondition::Phase::Failed;
    c.error = started.error().text;
  }
  std::lock_guard lock(impl_->condMu);
  impl_->condition = std::move(c);
}

void MihomoManager::noteAnswer(bool answered) const {
  if (!answered) return;
  std::lock_guard lock(impl_->condMu);
  if (impl_->condition.phase == CoreCondition::Phase::Starting) impl_->condition.answered = true;
}

CoreCondition MihomoManager::Condition() const {
  std::lock_guard lock(impl_->condMu);
  return impl_->condition;
}

Status MihomoManager::Start() {
  std::lock_guard lock(impl_->mu);
  Status st = startLocked(impl_->newGeneration(), nullptr);
  noteStart(st);
  return st;
}

Status MihomoManager::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->newGeneration();
  {
    CoreCondition stopped;
    stopped.since = restartClock();
    std::lock_guard cond(impl_->condMu);
    impl_->condition = std::move(stopped);
  }
  if (!ServiceCmd.empty()) {
    auto st = runService(ServiceCmd, "stop");
    if (st) impl_->serviceStopped = true;
    return st;
  }
  if (impl_->cmd) {
    killAndAwait(*impl_->cmd);
    impl_->setCmd(nullptr);
  }
  clearTunFirewall();
  return {};
}

Status MihomoManager::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  if (!ServiceCmd.empty()) return {};
  return Stop();
}

bool MihomoManager::CoreRunning() const {
  if (!ServiceCmd.empty()) return IsRunning();
  std::shared_ptr<CoreChild> child;
  {
    std::lock_guard lock(impl_->mu);
    child = impl_->cmd;
  }
  if (!child) return false;
  std::lock_guard lock(child->m);
  return !child->reaped;
}

Status MihomoManager::EnsureRunning() {
  if (CoreRunning()) return {};
  return Start();
}

int MihomoManager::StopLeftoverCores() {
  if (!ServiceCmd.empty()) return 0;
  const std::string self = proc::programOf(::getpid());
  int stopped = 0;
  // This agent's command line, and that of agents before the core had a
  // home of its own (the data folder itself, the profile as joined to it).
  const std::string profile = joinPath(WorkDir, CoreType == "singbox" ? "config.json" : "config.yaml");
  const std::vector<std::vector<std::string>> lines = {
      coreArgs(), CoreType == "singbox" ? std::vector<std::string>{BinaryPath, "run", "-D", WorkDir, "-c", profile}
                                        : std::vector<std::string>{BinaryPath, "-d", WorkDir, "-f", profile}};
  for (const auto& argv : lines) {
    stopped += stopLeftovers(argv, self);
  }
  return stopped;
}

int MihomoManager::stopLeftovers(const std::vector<std::string>& argv, const std::string& self) {
  using namespace std::chrono_literals;
  int stopped = 0;
  for (pid_t pid : proc::findByCommandLine(argv)) {
    // A core whose agent (a process of this very program) still runs is
    // that agent's, say of an instance started by mistake on the same data
    // folder that is about to fail on the busy port: it is left alone.
    if (const pid_t parent = proc::parentOf(pid); parent > 1 && !self.empty() && proc::programOf(parent) == self) {
      continue;
    }
    if (!proc::killForeign(pid, argv, 3s)) {
      appendLog("leftover mihomo (pid " + std::to_string(pid) + ") did not stop");
      continue;
    }
    appendLog("leftover mihomo stopped (pid " + std::to_string(pid) + ")");
    ++stopped;
  }
  return stopped;
}

void MihomoManager::appendLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // Appended piece by piece: g++ 12 at -O3 takes "[" + ... for an
  // overlapping copy (-Wrestrict, a known false positive).
  std::string_view text = trimSpace(line);
  std::string entry;
  entry.reserve(std::strlen(stamp) + 3 + text.size());
  entry.append(1, '[').append(stamp).append("] ").append(text);

  std::lock_guard lock(impl_->mu);
  impl_->logs.push_back(std::move(entry));
  while (impl_->logs.size() > static_cast<size_t>(logLimit)) impl_->logs.pop_front();
}

std::vector<std::string> MihomoManager::RecentLogs(int n) const {
  std::lock_guard lock(impl_->mu);
  const auto& logs = impl_->logs;
  size_t from = 0;
  if (n > 0 && static_cast<size_t>(n) < logs.size()) from = logs.size() - static_cast<size_t>(n);
  return {logs.begin() + static_cast<std::ptrdiff_t>(from), logs.end()};
}

}  // namespace kv
