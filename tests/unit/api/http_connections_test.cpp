// The client a connection is counted for: one IPv4 address, or one IPv6 /64.
#include "api/http_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

// The host key of a numeric address.
std::string keyOf(const std::string& address) {
  sockaddr_storage storage{};
  if (address.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1) << address;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1) << address;
  }
  return kv::api::hostKey(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(HostKey, OneIPv4AddressOrOneIPv6Slash64) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10", true},
      {"192.168.1.10", "192.168.1.11", false},
      {"192.168.1.10", "::ffff:192.168.1.10", true},  // IPv4 on a dual-stack socket
      {"::ffff:192.168.1.10", "::ffff:192.168.1.11", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:a0b1:c2d3:e4f5:6789", true},
      {"fd00:1:2:3::10", "fd00:1:2:3:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"::1", "::2", true},
      {"0.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same);
    EXPECT_FALSE(keyOf(c.a).empty());
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_EQ(kv::api::hostKey(reinterpret_cast<const sockaddr*>(&unix)), "");
  EXPECT_EQ(kv::api::hostKey(nullptr), "");
}

}  // namespace
