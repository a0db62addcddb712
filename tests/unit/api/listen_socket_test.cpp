#include "api/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/test_support.h"

namespace {

using kv::api::openListenSocket;

// Closes the descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

int familyOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family;
}

// A TCP connection attempt to a loopback address; true when it was taken.
bool connects(int family, int port) {
  Fd s(::socket(family, SOCK_STREAM, 0));
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  return ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(ListenSocket, SplitsListenAddresses) {
  struct Case {
    std::string listen;
    bool ok;
    std::string host;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {":8888", true, "", 8888, ""},
      {"0.0.0.0:80", true, "0.0.0.0", 80, ""},
      {"[::1]:0", true, "::1", 0, ""},
      {"router.lan:8888", true, "router.lan", 8888, ""},
      {"8888", false, "", 0, "listen tcp 8888: address 8888: missing port in address"},
      {":99999", false, "", 0, "listen tcp :99999: address 99999: invalid port"},
      {":http", false, "", 0, "listen tcp :http: address http: invalid port"},
      {"127.0.0.1:", false, "", 0, "listen tcp 127.0.0.1:: address : invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto r = kv::api::splitListenAddress(c.listen);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(ListenSocket, EmptyHostIsOneSocketForBothFamilies) {
  auto fd = openListenSocket(":0");
  ASSERT_TRUE(fd) << fd.error().text;
  Fd s(*fd);
  EXPECT_EQ(familyOf(s.fd), AF_INET6);
  EXPECT_EQ(intOption(s.fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  const int port = kv::api::boundPort(s.fd);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(connects(AF_INET, port));
  EXPECT_TRUE(connects(AF_INET6, port));
}

TEST(ListenSocket, AGivenHostKeepsItsMeaning) {
  struct Case {
    std::string listen;
    bool v4, v6;
  };
  const Case cases[] = {
      {"0.0.0.0:0", true, false},
      {"127.0.0.1:0", true, false},
      {"[::1]:0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto fd = openListenSocket(c.listen);
    ASSERT_TRUE(fd) << fd.error().text;
    Fd s(*fd);
    const int port = kv::api::boundPort(s.fd);
    EXPECT_EQ(connects(AF_INET, port), c.v4);
    EXPECT_EQ(connects(AF_INET6, port), c.v6);
  }
}

int noIPv6(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return ::socket(domain, type, protocol);
}

TEST(ListenSocket, EmptyHostFallsBackToIPv4WithoutKernelIPv6) {
  auto fd = openListenSocket(":0", &noIPv6);
  ASSERT_TRUE(fd) << fd.error().text;
  Fd s(*fd);
  EXPECT_EQ(familyOf(s.fd), AF_INET);
  EXPECT_TRUE(connects(AF_INET, kv::api::boundPort(s.fd)));
  // An IPv6 address asked for by name still fails, with the system's reason.
  auto v6 = openListenSocket("[::1]:0", &noIPv6);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text, "listen tcp [::1]:0: socket: address family not supported by protocol");
}

TEST(ListenSocket, OptionsOfTheAgentsOwn) {
  auto fd = openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(fd);
  Fd s(*fd);
  EXPECT_EQ(intOption(s.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // No port sharing: a second agent must fail, not bind beside the first.
  EXPECT_EQ(intOption(s.fd, SOL_SOCKET, SO_REUSEPORT), 0);
  // Children (the core, the init scripts) do not inherit it.
  EXPECT_NE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(intOption(s.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(ListenSocket, PortInUse) {
  auto first = openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(first);
  Fd s(*first);
  const std::string port = std::to_string(kv::api::boundPort(s.fd));
  for (const std::string& listen : {"127.0.0.1:" + port, ":" + port}) {
    SCOPED_TRACE(listen);
    auto second = openListenSocket(listen);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "listen tcp " + listen + ": bind: address already in use");
  }
}

TEST(ListenSocket, ABurstOfConnectionsWaitsInTheBacklog) {
  // Nobody accepts here: every attempt beyond the backlog would be dropped
  // and retried by the kernel seconds later.
  auto fd = openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(fd);
  Fd s(*fd);
  const int port = kv::api::boundPort(s.fd);
  std::vector<std::unique_ptr<Fd>> clients;
  std::vector<pollfd> pending;
  for (int i = 0; i < 128; ++i) {
    auto c = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    pending.push_back({c->fd, POLLOUT, 0});
    clients.push_back(std::move(c));
  }
  EXPECT_TRUE(kvtest::waitFor([&] {
    ::poll(pending.data(), pending.size(), 0);
    for (const auto& p : pending) {
      if ((p.revents & POLLOUT) == 0) return false;
    }
    return true;
  }));
  for (const auto& c : clients) EXPECT_EQ(intOption(c->fd, SOL_SOCKET, SO_ERROR), 0);
}

}  // namespace
