#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/files.h"

extern char** environ;

namespace kv::proc {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

enum class Capture { None, Stdout, Combined };

// Adds to fa the closing of every descriptor from 3 up. glibc does it in one
// action; musl has no such action, so each descriptor open now is named (musl
// ignores a close that fails).
void closeInheritedDescriptors(posix_spawn_file_actions_t& fa) {
#if defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#else
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd >= 3 && fd != own) {
      posix_spawn_file_actions_addclose(&fa, static_cast<int>(fd));
    }
  }
  ::closedir(dir);
#endif
}

// Starts path with argv; stdout (and stderr for Combined) go to a new pipe
// whose read end is returned in *readFd. stdin and unused streams get /dev/null.
Result<pid_t> startChild(const std::string& path, std::vector<std::string> argv, std::vector<std::string>* env,
                         Capture capture, int* readFd) {
  int pipeFds[2] = {-1, -1};
  if (capture != Capture::None) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::None) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    if (capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  // Sockets and files of the agent must not leak into children (a core that
  // kept the listening socket would block the agent's next start).
  closeInheritedDescriptors(fa);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = argvPointers(argv);
  std::vector<char*> envp;
  if (env != nullptr) envp = argvPointers(*env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (capture != Capture::None) ::close(pipeFds[1]);
  if (rc != 0) {
    if (capture != Capture::None) ::close(pipeFds[0]);
    return fail("fork/exec " + path + ": " + errnoText(rc));
  }
  if (readFd != nullptr) *readFd = pipeFds[0];
  return pid;
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Output run(const std::vector<std::string>& argv, Capture capture) {
  Output out;
  if (argv.empty()) {
    out.status = fail("exec: no command");
    return out;
  }
  auto path = lookPath(argv[0]);
  if (!path) {
    out.status = fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return out;
  }
  int fd = -1;
  auto pid = startChild(*path, argv, nullptr, capture, capture == Capture::None ? nullptr : &fd);
  if (!pid) {
    out.status = fail(pid.error());
    return out;
  }
  if (fd >= 0) out.output = drain(fd);
  out.status = waitPid(*pid);
  return out;
}

}  // namespace

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string dirs = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string_view dir = std::string_view(dirs).substr(start, end - start);
    if (dir.empty()) dir = ".";
    // Appended piece by piece: g++ 12 at -O3 takes "dir + \"/\" + name" for
    // an overlapping copy (-Wrestrict, a known false positive).
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Output runCombined(const std::vector<std::string>& argv) { return run(argv, Capture::Combined); }
Output runStdout(const std::vector<std::string>& argv) { return run(argv, Capture::Stdout); }
Status runQuiet(const std::vector<std::string>& argv) { return run(argv, Capture::None).status; }

void runDetached(std::vector<std::string> argv) {
  std::thread([argv = std::move(argv)] { (void)runQuiet(argv); }).detach();
}

namespace {

// A descriptor number above the standard streams, so that setting up the
// child's streams can never overwrite it (the agent may run with one of
// them closed). The original is closed.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Closes every descriptor from first up. System calls only: it runs in a
// child between fork and exec.
void closeFrom(int first, int maxFd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = first; fd < maxFd; ++fd) ::close(fd);
}

// Forks and execs program with its output on a new pipe, the child tied to
// the calling thread by a parent-death SIGKILL. Everything the child needs is
// prepared before the fork: between fork and exec it makes system calls only.
Result<Spawned> forkTied(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env) {
  auto args = argvPointers(argv);
  auto envp = argvPointers(env);
  int out[2] = {-1, -1};
  int report[2] = {-1, -1};  // the exec error, if any, comes back through here
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll({out[0], out[1]});
    return fail("pipe: " + errnoText(err));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int* fd : {&out[0], &out[1], &report[0], &report[1], &devNull}) *fd = aboveStdio(*fd);
  if (out[0] < 0 || out[1] < 0 || report[0] < 0 || report[1] < 0 || devNull < 0) {
    int err = errno;
    closeAll({out[0], out[1], report[0], report[1], devNull});
    return fail("pipe: " + errnoText(err));
  }
  struct rlimit files {};
  // Bounds the close loop for kernels without close_range (before 5.9).
  constexpr rlim_t kMaxFd = 65536;
  const int maxFd =
      static_cast<int>(::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxFd ? files.rlim_cur : kMaxFd);
  const pid_t parent = ::getpid();

  // No signal handler may run in the child before exec.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The kernel sends the signal when the thread that forked ends; the
    // caller's thread lives as long as the agent. Should the agent already
    // be gone, the check below sees the child adopted by someone else.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int reportFd = report[1];
    if (reportFd != 3 && ::dup3(reportFd, 3, O_CLOEXEC) == 3) reportFd = 3;
    // Nothing of the agent's (sockets, files) stays open in the child.
    closeFrom(reportFd + 1, maxFd);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), args.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t w = ::write(reportFd, &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  closeAll({out[1], report[1], devNull});
  if (pid < 0) {
    closeAll({out[0], report[0]});
    return fail("fork/exec " + program + ": " + errnoText(forkErr));
  }
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    ::close(out[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("fork/exec " + program + ": " + errnoText(execErr));
  }
  return Spawned{pid, out[0]};
}

// The one thread that starts children tied to the agent's life. It is never
// ended, so the parent-death signal of its children fires only when the
// process itself ends (request threads come and go).
class TiedSpawner {
 public:
  static TiedSpawner& instance() {
    static auto* s = new TiedSpawner();  // never destroyed: its thread runs until the process ends
    return *s;
  }

  Result<Spawned> run(std::function<Result<Spawned>()> work) {
    // (No std::packaged_task: the futures of ARMv7 soft-float's libstdc++
    // want futex helpers that library does not have.)
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return fail(std::string("start spawner thread: ") + e.what());
      }
      started_ = true;
    }
    jobs_.push_back(job);
    pending_.notify_one();
    done_.wait(lock, [&] { return job->result.has_value(); });
    return std::move(*job->result);
  }

 private:
  struct Job {
    std::function<Result<Spawned>()> work;
    std::optional<Result<Spawned>> result;  // set under mu_ once the work is done
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      pending_.wait(lock, [this] { return !jobs_.empty(); });
      std::shared_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Result<Spawned> result = fail("spawn: no result");
      try {
        result = job->work();
      } catch (const std::exception& e) {
        result = fail(std::string("spawn: ") + e.what());
      }
      lock.lock();
      job->result = std::move(result);
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable pending_;  // a job was queued
  std::condition_variable done_;     // a job's result is in
  std::deque<std::shared_ptr<Job>> jobs_;
  bool started_ = false;
};

}  // namespace

Result<Spawned> spawnWithPipe(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return TiedSpawner::instance().run(
      [&program, &args, env = std::move(env)]() mutable { return forkTied(program, args, std::move(env)); });
}

namespace {

// /proc/PID/cmdline as the list of arguments; nullopt when it cannot be read
// (the process is gone, or is a kernel thread with none).
std::optional<std::vector<std::string>> commandLine(const std::string& procDir) {
  auto raw = readFile(procDir + "/cmdline");
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The one-letter state of /proc/PID/stat ('Z' for a zombie); '?' when gone.
char processState(const std::string& procDir) {
  auto stat = readFile(procDir + "/stat");
  if (!stat) return '?';
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

bool ended(const std::string& procDir) {
  char st = processState(procDir);
  return st == '?' || st == 'Z' || st == 'X';
}

}  // namespace

std::vector<pid_t> findByCommandLine(const std::vector<std::string>& argv) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid == self) continue;
    const std::string procDir = "/proc/" + std::string(name);
    if (commandLine(procDir) == argv && !ended(procDir)) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

pid_t parentOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return -1;
  return static_cast<pid_t>(std::strtol(stat->c_str() + close + 4, nullptr, 10));
}

std::string programOf(pid_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool killForeign(pid_t pid, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const std::string procDir = "/proc/" + std::to_string(pid);
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  // With a pidfd the process is pinned: a check made after opening it is
  // about that very process even if it ends and its pid is reused.
  if (commandLine(procDir) != argv || ended(procDir)) {
    if (pidfd >= 0) ::close(pidfd);
    return true;  // not (or no longer) that program
  }
  bool sent = false;
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
  if (!sent && pidfd < 0) ::kill(pid, SIGKILL);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool gone = false;
  while (!gone) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      // Readable once the process has ended (a zombie holds no ports).
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      gone = r > 0;
      if (r < 0 && errno != EINTR) break;
    } else {
      gone = ended(procDir);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return gone;
}

std::vector<char*> argvPointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string n = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!n.empty() && n[0] >= 'A' && n[0] <= 'Z') n[0] = static_cast<char>(n[0] - 'A' + 'a');
    return "signal: " + n;
  }
  return "unknown wait status " + std::to_string(status);
}

Status waitPid(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail("wait: " + errnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(describeWaitStatus(status));
}

void killPid(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

Status runQuietWithin(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("exec: no command");
  auto pid = startChild(argv[0], argv, nullptr, Capture::None, nullptr);
  if (!pid) return fail(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail(describeWaitStatus(status));
    }
    if (r < 0 && errno != EINTR) return fail("wait: " + errnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      (void)waitPid(*pid);
      return fail("timed out after " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BoundedRun runCombinedWithin(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             std::chrono::milliseconds limit, size_t maxOutput) {
  BoundedRun run;
  if (argv.empty()) {
    run.status = fail("exec: no command");
    return run;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  int fd = -1;
  auto pid = startChild(argv[0], argv, &env, Capture::Combined, &fd);
  if (!pid) {
    run.status = fail(pid.error());
    return run;
  }
  run.started = true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto msLeft = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };
  // The output until the pipe closes (the child and anything it started
  // have ended) or the time is up.
  char buf[4096];
  for (long long left = msLeft(); left > 0; left = msLeft()) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = maxOutput > run.output.size() ? maxOutput - run.output.size() : 0;
    run.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fd);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) run.status = fail(describeWaitStatus(status));
      return run;
    }
    if (r < 0 && errno != EINTR) {
      run.status = fail("wait: " + errnoText(errno));
      return run;
    }
    if (msLeft() <= 0) {
      ::kill(*pid, SIGKILL);
      (void)waitPid(*pid);
      run.timedOut = true;
      run.status = fail("timed out after " + std::to_string(limit.count()) + " ms");
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kv::proc
