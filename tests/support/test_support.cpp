/*
 * Test helpers for driving external programs and servers: temporary directories and files, PATH
 * overrides, polling waits, child processes whose stdout and stderr go to a temp file, /proc
 * inspection of any pid, free TCP port selection, and one-shot HTTP requests. Child forks and
 * execs in its constructor. running() reaps with WNOHANG and caches the status, which wait(),
 * kill() and the destructor then consult. freePort serializes picks across threads with a mutex
 * and across processes with file locks held until the process exits. /proc reads go through
 * readText, whose empty result on failure makes a vanished process read as ended.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp rewrites the six X's in place, so the template is copied into a writable
  // NUL-terminated buffer.
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/kvtest-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first so remove_all can descend into directories a test made
  // read-only; errors land in ec so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  // Missing parent directories are created, and the mode is applied only after writing, so a mode
  // such as 0444 does not block the write itself.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
  // Plain reads: a /proc file of a process that ends meanwhile fails with
  // ESRCH, which std::filebuf turns into an exception.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file yields an empty string rather than an error; the /proc helpers
  // below treat that as an ended process.
  if (fd < 0) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Retries only on EINTR; any other error or EOF ends the loop and keeps what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; 0 also means
  // stat failed.
  return st.st_mode & 07777;
}

std::string fixture(const std::string& relative) { return readText(std::string(KV_FIXTURES_DIR) + "/" + relative); }

void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  writeText(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

PathPrepend::PathPrepend(const std::string& dir) {
  const char* p = std::getenv("PATH");
  // An unset PATH is saved as empty, so the destructor sets PATH to "" rather than unsetting it.
  old_ = p != nullptr ? p : "";
  ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
}

PathPrepend::~PathPrepend() { ::setenv("PATH", old_.c_str(), 1); }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

long settledReading(const std::function<long()>& measure) {
  // Returns once two readings 500 ms apart are equal, e.g. 40, 52, 52 returns 52; after 15 seconds
  // it returns the latest reading even if it never settled.
  long last = -1;
  waitFor(
      [&] {
        const long now = measure();
        const bool same = now == last;
        last = now;
        // The pause sits inside the condition because waitFor itself only sleeps 10 ms between
        // calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return same;
      },
      std::chrono::seconds(15));
  return last;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
  // Capture file is always under /tmp, ignoring TMPDIR; stdout and stderr share it, so output()
  // shows them interleaved.
  char tmpl[] = "/tmp/kvtest-out-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  outPath_ = tmpl;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // env entries are added on top of the inherited environment, in the child only.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // 126 for a bad cwd and 127 for a failed exec follow the shell convention; argv[0] must be a
    // path because execv does no PATH search.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

Child::~Child() {
  // An unreaped child is killed and reaped so no stray process outlives the object; the capture
  // file is removed either way.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
}

std::string Child::output() const { return readText(outPath_); }

bool Child::running() {
  if (reaped_) return false;
  int st = 0;
  // waitpid reports a status only once, so it is cached on the first successful reap.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds limit) {
  waitFor([this] { return !running(); }, limit);
  // -1 means the child was still running at the deadline and was not killed; signal deaths map to
  // 128 plus the signal, e.g. SIGKILL gives 137.
  if (!reaped_) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Child::kill(int sig) {
  // A reaped pid is never signalled, since the kernel may already have reused it.
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child c(argv, env);
  // A child still running after 60 s gives code -1 and is killed by Child's destructor on return.
  int code = c.wait(std::chrono::seconds(60));
  return {code, c.output()};
}

pid_t startOrphan(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // The shell backgrounds the command with its stdio on /dev/null and prints its pid; "sh" fills
  // $0 so argv lands in "$@". Once the shell exits, the background process is no longer this
  // process's child, so nothing here reaps it.
  std::vector<std::string> cmd = {"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  auto [code, out] = run(cmd, env);
  if (code != 0) return -1;
  // Unparsable output yields 0.
  return static_cast<pid_t>(std::strtol(out.c_str(), nullptr, 10));
}

namespace {
std::string statOf(pid_t pid) { return readText("/proc/" + std::to_string(pid) + "/stat"); }
}  // namespace

bool processEnded(pid_t pid) {
  const std::string stat = statOf(pid);
  const size_t close = stat.rfind(')');
  // rfind finds the last ')' because the command name may itself contain parentheses; the state
  // letter sits two characters later, and a missing file or state 'Z' counts as ended.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

pid_t parentPid(pid_t pid) {
  const std::string stat = statOf(pid);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  // In ") S 1234 ..." the parent pid starts four characters after the ')'.
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

std::vector<pid_t> processesWithArgs(const std::vector<std::string>& argv) {
  std::string want;
  // cmdline holds each argument followed by NUL, e.g. {"a","b"} becomes "a\0b\0", so only exact
  // argument lists match.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries in /proc are process directories.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (readText("/proc/" + name + "/cmdline") == want && !processEnded(pid)) out.push_back(pid);
  }
  return out;
}

namespace {

// Whether nothing holds port on any IPv4 or IPv6 address (a dual-stack
// wildcard bind conflicts with every bind of the port).
bool portIsFree(int port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    ::close(s);
    return free;
  }
  s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // no IPv6 here
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
  if (s >= 0) ::close(s);
  return free;
}

// Claims port for this process until it ends: an exclusive lock on a file
// named for it, which the kernel drops with the process.
bool claimPort(int port) {
  const std::string dir = "/tmp/kvtest-ports";
  ::mkdir(dir.c_str(), 01777);
  const std::string lock = dir + "/" + std::to_string(port);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // flock locks belong to the open file, so a port already claimed by another process, or earlier
  // by this one through another descriptor, fails here.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open on purpose
}

}  // namespace

int freePort() {
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard lock(mu);
  int low = 32768;
  std::istringstream(readText("/proc/sys/net/ipv4/ip_local_port_range")) >> low;
  // Ports come from 10000 up to just below the ephemeral range, so kernel-assigned ports don't
  // collide; a low of 32768 gives 10000..32767, and a low under 11000 still gives 10000..10999.
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  std::uniform_int_distribution<int> port(first, last);
  for (int tries = 0; tries < 10000; ++tries) {
    const int p = port(pick);
    // Claiming comes before the bind test so two processes cannot both pass it for one port; a
    // claimed but busy port stays locked and will fail claimPort on later tries.
    if (claimPort(p) && portIsFree(p)) return p;
  }
  throw std::runtime_error("freePort: no free port below the ephemeral range");
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Case-insensitive; returns the first match in the container's order, or empty when absent.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body,
               const std::vector<std::string>& headers) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(60);
  httplib::Headers hs;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    // For a header with no colon, find gives npos and npos + 1 wraps to 0, so both name and value
    // become the whole string.
    std::string v = h.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    hs.emplace(h.substr(0, colon), v);
  }
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = hs;
  req.body = body;
  auto res = cli.send(req);
  HttpReply out;
  // A failed connection or timeout returns the default-constructed reply unchanged.
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  for (const auto& [k, v] : res->headers) out.headers.emplace(k, v);
  return out;
}

}  // namespace kvtest
