// bench-probe: small measuring helpers for scripts/bench.sh.
//
//   bench-probe free-port
//       prints a TCP port on 127.0.0.1 that was free a moment ago
//   bench-probe wait PORT PATH [NEEDLE]
//       polls GET PATH on 127.0.0.1:PORT until the answer is 200 and holds
//       NEEDLE (20 s at most); exit 1 and the last answer otherwise
//   bench-probe startup PORT PATH PROGRAM ARGS...
//       starts PROGRAM (output to /dev/null), polls GET PATH on
//       127.0.0.1:PORT until the answer's status is 200, prints the
//       microseconds from the spawn to that answer, then stops the program
//       (SIGTERM, SIGKILL after 5 s) and waits for it. Gives up after 20 s.
//   bench-probe hold PORT COUNT SECONDS
//       opens COUNT connections to 127.0.0.1:PORT from 25 loopback addresses
//       in turn (127.0.3.1-25: the agent lets each host of a network hold
//       only so many), every other one sending the start of a request and
//       stopping; prints "open N" once they are made, holds them for
//       SECONDS, then prints "still N": how many the server has not closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One GET with "Connection: close"; the answer's status code (0 when there
// is none) and, when asked for, the whole answer as received.
int fetch(int port, const std::string& path, std::string* answer = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // The status line is enough unless the caller wants the whole answer.
      while (answer != nullptr || got.size() < 12) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  if (answer != nullptr) *answer = got;
  if (got.size() < 12 || got.compare(0, 7, "HTTP/1.") != 0 || got[8] != ' ') return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// Polls until GET PATH answers 200 with NEEDLE somewhere in the answer.
int waitFor(int port, const std::string& path, const std::string& needle) {
  Clock::time_point t0 = Clock::now();
  std::string answer;
  while (Clock::now() - t0 < std::chrono::seconds(20)) {
    if (fetch(port, path, &answer) == 200 && answer.find(needle) != std::string::npos) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "bench-probe: no 200 holding \"%s\" from 127.0.0.1:%d%s within 20 s; last answer:\n%s\n",
               needle.c_str(), port, path.c_str(), answer.c_str());
  return 1;
}

int startup(int port, const std::string& path, char** argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Clock::time_point t0 = Clock::now();
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "bench-probe: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return 1;
  }
  long long micros = -1;
  while (Clock::now() - t0 < std::chrono::seconds(20)) {
    if (fetch(port, path) == 200) {
      micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "bench-probe: %s ended before answering\n", argv[0]);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (micros < 0) {
    std::fprintf(stderr, "bench-probe: no 200 from 127.0.0.1:%d%s within 20 s\n", port, path.c_str());
    return 1;
  }
  std::printf("%lld\n", micros);
  return 0;
}

// Still open on the server's side: nothing to read and no end of stream.
bool stillOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int hold(int port, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (3u << 8) | static_cast<uint32_t>(1 + i % 25));
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    if (i % 2 == 1) {
      static const char partial[] = "GET /api/status HTTP/1.1\r\nHost: x";
      (void)::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
    }
    fds.push_back(fd);
  }
  std::printf("open %zu\n", fds.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int still = 0;
  for (int fd : fds) still += stillOpen(fd) ? 1 : 0;
  std::printf("still %d\n", still);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "free-port" && argc == 2) {
    int p = freePort();
    if (p <= 0) return 1;
    std::printf("%d\n", p);
    return 0;
  }
  if (cmd == "wait" && (argc == 4 || argc == 5)) return waitFor(std::atoi(argv[2]), argv[3], argc == 5 ? argv[4] : "");
  if (cmd == "startup" && argc >= 5) return startup(std::atoi(argv[2]), argv[3], argv + 4);
  if (cmd == "hold" && argc == 5) return hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: bench-probe free-port | wait PORT PATH [NEEDLE] | startup PORT PATH PROGRAM ARGS... | "
               "hold PORT COUNT SECONDS\n");
  return 2;
}
