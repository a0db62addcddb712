// Other processes, as /proc shows them.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "core/process.h"

namespace kv::proc {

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

}  // namespace kv::proc
