#include "router/update_restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/fs_root.h"
#include "core/platform.h"
#include "core/process.h"

namespace kv::ota {

namespace {

// The highest descriptor number worth trying (bounded for kernels without
// close_range).
int descriptorLimit() {
  struct rlimit files {};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
}

// Marks every descriptor from 3 up close-on-exec: the other threads may still
// use theirs until the exec, so nothing is closed under them.
void closeOnExecFrom3() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd >= 3 && fd != own) {
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
      }
    }
    ::closedir(dir);
    return;
  }
  // No /proc: every number up to the limit.
  const int maxFd = descriptorLimit();
  for (int fd = 3; fd < maxFd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The dispositions a fresh program expects: an ignored SIGCHLD or SIGTERM
// would outlive the exec.
void defaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // (sigprocmask: also safe in a forked child; on Linux it sets the calling
  // thread's mask, as pthread_sigmask does.)
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::vector<std::string> ownArguments() {
  auto raw = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!raw) return args;
  size_t start = raw->find('\0');  // past the program name
  while (start != std::string::npos && start + 1 < raw->size()) {
    size_t end = raw->find('\0', start + 1);
    args.push_back(raw->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
  }
  return args;
}

std::string restartScript() {
  for (const char* script : {kOpenWrtScript, kEntwareScript}) {
    const std::string path = sysPath(script);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

Result<pid_t> startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  std::vector<std::string> args = argv;
  auto cargs = proc::argvPointers(args);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return fail(pathError("open", "/dev/null", errno));
  const int maxFd = descriptorLimit();

  // No signal handler may run in the child before exec.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A fork carries no parent-death signal; a session of its own keeps the
    // script out of the agent's process group and terminal.
    ::setsid();
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
      for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
    defaultSignals();
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(devNull);
  if (pid < 0) return fail("fork/exec " + argv[0] + ": " + errnoText(forkErr));
  return pid;
}

Status replaceProcess(const std::string& program) {
  std::vector<std::string> args = {program};
  for (auto& a : ownArguments()) args.push_back(std::move(a));
  auto cargs = proc::argvPointers(args);
  closeOnExecFrom3();
  defaultSignals();
  ::execv(program.c_str(), cargs.data());
  return fail("exec " + program + ": " + errnoText(errno));
}

}  // namespace kv::ota
