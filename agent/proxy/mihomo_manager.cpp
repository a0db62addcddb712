// The core supervisor: profile writes, start and stop (child process or
// init.d script) and the log ring of the core's output.
//
// Threads of a direct start:
//   - the wait thread of the child: the only place that reaps it;
//   - the reader of the child's output pipe;
//   - one log thread per manager that moves queued lines into the ring.
// The first two never take `mu`: they hand their lines to the queue, so a
// Start or Stop holding `mu` while it waits for the old child to end can
// never block them. They own what they touch through shared pointers and are
// detached, so a manager can be destroyed while a child still runs.
#include "proxy/mihomo_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace kv {

namespace {

std::string coreTypeOf(const std::string& core) { return core == "singbox" ? "singbox" : "mihomo"; }

// Lines on their way from the output reader and the wait thread to the ring.
struct LineQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closed = false;

  void push(std::string line) {
    {
      std::lock_guard lock(m);
      if (closed) return;  // the manager is gone
      lines.push_back(std::move(line));
    }
    cv.notify_one();
  }
};

// One core child started in direct mode. `reaped` flips exactly once, under
// `m`, when the wait thread has collected the exit status; SIGKILL is only
// sent under `m` while it is false, so the signal can never reach a process
// that reused the pid.
struct CoreChild {
  pid_t pid = -1;
  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;
};

// Runs on the wait thread. Returns the log line describing the end.
std::string awaitExit(CoreChild& child) {
  siginfo_t info{};
  // Learn that the child ended without reaping it yet, so the pid stays
  // reserved until `reaped` is set under the lock.
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Status st;
  {
    std::lock_guard lock(child.m);
    st = proc::waitPid(child.pid);
    child.reaped = true;
  }
  child.cv.notify_all();
  return st ? "mihomo exited cleanly" : "mihomo stopped: " + st.error().text;
}

void killAndAwait(CoreChild& child) {
  std::unique_lock lock(child.m);
  if (!child.reaped) proc::killPid(child.pid);
  child.cv.wait(lock, [&] { return child.reaped; });
}

// Runs the init.d script with one action; "service restart failed: ..." or
// "service stop failed: ..." with the run error and the combined output.
Status runService(const std::string& script, const std::string& action) {
  auto out = proc::runCombined({script, action});
  if (!out.status) return fail("service " + action + " failed: " + out.status.error().text + " (" + out.output + ")");
  return {};
}

void readOutput(int fd, const std::shared_ptr<LineQueue>& queue) {
  logWriter writer{[&queue](std::string_view line) { queue->push(std::string(line)); }};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    (void)writer.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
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

struct MihomoManager::Impl {
  std::mutex mu;                   // guards cmd, logs and drainer; held through Start and Stop
  std::shared_ptr<CoreChild> cmd;  // the direct-mode child, or none
  std::deque<std::string> logs;    // the ring, oldest first
  std::thread drainer;             // started with the first direct start
  std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>();
  std::mutex writeMu;         // one profile write (backup, tmp, rename) at a time
  bool shuttingDown = false;  // under mu: Shutdown has begun, Start refuses

  // Under mu: kills the recorded child unless it has ended, waits until its
  // wait thread has reaped it, and forgets it.
  void stopChild() {
    if (!cmd) return;
    killAndAwait(*cmd);
    cmd.reset();
  }
};

MihomoManager::MihomoManager(const std::string& core, const std::string& binaryPath, const std::string& workDir,
                             const std::string& controllerAddr, const std::string& secret)
    : CoreType(coreTypeOf(core)),
      BinaryPath(binaryPath),
      WorkDir(workDir),
      ConfigPath(joinPath(workDir, CoreType == "singbox" ? "config.json" : "config.yaml")),
      ControllerAddr(controllerAddr),
      Secret(secret),
      impl_(std::make_unique<Impl>()) {}

// The core keeps running: children are never killed here. Their wait and
// reader threads hold only the shared queue and child record.
MihomoManager::~MihomoManager() {
  {
    std::lock_guard lock(impl_->queue->m);
    impl_->queue->closed = true;
  }
  impl_->queue->cv.notify_all();
  if (impl_->drainer.joinable()) impl_->drainer.join();
}

std::vector<std::string> MihomoManager::coreArgs() const {
  if (CoreType == "singbox") return {BinaryPath, "run", "-D", WorkDir, "-c", ConfigPath};
  return {BinaryPath, "-d", WorkDir, "-f", ConfigPath};
}

std::vector<std::string> MihomoManager::coreEnv() const {
  if (CoreType == "singbox") return {"GOMEMLIMIT=14MiB", "GOGC=15"};
  return {"GOMEMLIMIT=24MiB", "GOGC=20"};
}

Status MihomoManager::WriteConfigAtomic(std::string_view profile) {
  std::lock_guard lock(impl_->writeMu);
  if (auto st = makeDirs(WorkDir); !st) return st;
  if (auto old = readFile(ConfigPath); old && !old->empty()) {
    // Replaced whole like the profile, so a full flash never leaves a cut
    // backup; a lost backup does not stop the write.
    (void)writeFileAtomic(ConfigPath + ".bak", *old);
  }
  return writeFileAtomic(ConfigPath, profile);
}

Status MihomoManager::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->shuttingDown) return fail("the agent is stopping");
  if (!ServiceCmd.empty()) return runService(ServiceCmd, "restart");

  impl_->stopChild();
  struct stat st {};
  if (::stat(BinaryPath.c_str(), &st) != 0) return fail("ядро mihomo не найдено по пути " + BinaryPath);

  applyTunFirewall();

  if (!impl_->drainer.joinable()) {
    try {
      impl_->drainer = std::thread([this, queue = impl_->queue] {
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
    } catch (const std::system_error& e) {
      return fail(std::string("start log thread: ") + e.what());
    }
  }

  auto spawned = proc::spawnWithPipe(BinaryPath, coreArgs(), coreEnv());
  if (!spawned) return fail(spawned.error());

  auto child = std::make_shared<CoreChild>();
  child->pid = spawned->pid;
  try {
    std::thread([child, queue = impl_->queue] { queue->push(awaitExit(*child)); }).detach();
  } catch (const std::system_error& e) {
    proc::killPid(child->pid);
    (void)proc::waitPid(child->pid);
    ::close(spawned->outputFd);
    return fail(std::string("start wait thread: ") + e.what());
  }
  impl_->cmd = child;
  try {
    std::thread([fd = spawned->outputFd, queue = impl_->queue] { readOutput(fd, queue); }).detach();
  } catch (const std::system_error&) {
    // Without a reader the core's output is lost; the core itself is fine.
    ::close(spawned->outputFd);
  }
  return {};
}

Status MihomoManager::Stop() {
  std::lock_guard lock(impl_->mu);
  if (!ServiceCmd.empty()) return runService(ServiceCmd, "stop");
  impl_->stopChild();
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

int MihomoManager::StopLeftoverCores() {
  if (!ServiceCmd.empty()) return 0;
  using namespace std::chrono_literals;
  const std::vector<std::string> argv = coreArgs();
  const std::string self = proc::programOf(::getpid());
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
