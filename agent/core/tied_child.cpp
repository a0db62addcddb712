// Children tied to the agent's life: started from one thread that never ends,
// each gets SIGKILL when the agent ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/process.h"

extern char** environ;

namespace kv::proc {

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

}  // namespace kv::proc
