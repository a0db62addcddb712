#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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
