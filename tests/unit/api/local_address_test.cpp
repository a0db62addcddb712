#include "api/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "api/listen_socket.h"

namespace {

// Connects to the listener from `family`'s loopback, accepts, and gives the
// accepted end's local address ("" when the connection cannot be made).
std::string acceptedFrom(int listener, int family) {
  const int port = kv::api::boundPort(listener);
  const int client = ::socket(family, SOCK_STREAM, 0);
  if (client < 0) return "";
  sockaddr_storage to{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  std::string local;
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), len) == 0) {
    const int accepted = ::accept(listener, nullptr, nullptr);
    local = kv::api::socketLocalAddress(accepted);
    ::close(accepted);
  }
  ::close(client);
  return local;
}

TEST(LocalAddress, AsABrowserWouldOpenIt) {
  // One dual-stack listener: an IPv4 client arrives as ::ffff:127.0.0.1.
  auto dual = kv::api::openListenSocket(":0");
  ASSERT_TRUE(dual) << dual.error().text;
  const std::string port = std::to_string(kv::api::boundPort(*dual));
  EXPECT_EQ(acceptedFrom(*dual, AF_INET), "127.0.0.1:" + port);
  const std::string v6 = acceptedFrom(*dual, AF_INET6);
  if (!v6.empty()) {
    EXPECT_EQ(v6, "[::1]:" + port);
  }
  ::close(*dual);

  auto v4 = kv::api::openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_EQ(acceptedFrom(*v4, AF_INET), "127.0.0.1:" + std::to_string(kv::api::boundPort(*v4)));
  ::close(*v4);

  EXPECT_EQ(kv::api::socketLocalAddress(-1), "");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(kv::api::socketLocalAddress(pipeFds[0]), "");
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
