#include "api/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace kv::api {

namespace {

// Socket, options, bind and listen for one address; the error text names the
// step that failed, the way the rest of the start-up errors do.
Result<int> listenOn(const sockaddr* addr, socklen_t len, bool dualStack, const std::string& prefix,
                     SocketFunction makeSocket) {
  const int fd = makeSocket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(prefix + "socket: " + errnoText(errno));
  auto failWith = [&](const char* step) {
    const int err = errno;
    ::close(fd);
    return fail(prefix + step + ": " + errnoText(err));
  };
  const int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return failWith("setsockopt");
  if (dualStack) {
    const int no = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) return failWith("setsockopt");
  }
  if (::bind(fd, addr, len) != 0) return failWith("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen");
  return fd;
}

std::string lookupErrorText(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  if (code == EAI_SYSTEM) return errnoText(errno);
  std::string s = gai_strerror(code);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::pair<std::string, int>> splitListenAddress(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return fail("listen tcp " + listen + ": address " + listen + ": missing port in address");
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return fail("listen tcp " + listen + ": address " + port + ": invalid port");
  }
  return std::pair{host, std::stoi(port)};
}

Result<int> openListenSocket(const std::string& listen, SocketFunction makeSocket) {
  if (makeSocket == nullptr) makeSocket = &::socket;
  auto hp = splitListenAddress(listen);
  if (!hp) return fail(hp.error());
  const std::string& host = hp->first;
  const auto port = htons(static_cast<uint16_t>(hp->second));
  const std::string prefix = "listen tcp " + listen + ": ";

  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = port;
    auto fd = listenOn(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, prefix, makeSocket);
    if (fd || errno != EAFNOSUPPORT) return fd;
    // A kernel without IPv6.
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = port;
    return listenOn(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, prefix, makeSocket);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
    return fail(prefix + "lookup " + host + ": " + lookupErrorText(rc));
  }
  // A name with both kinds of address listens on its first IPv4 one.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
  const auto len = static_cast<socklen_t>(pick->ai_addrlen);
  ::freeaddrinfo(found);
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port;
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = port;
  } else {
    return fail(prefix + "lookup " + host + ": no such host");
  }
  return listenOn(reinterpret_cast<const sockaddr*>(&addr), len, false, prefix, makeSocket);
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace kv::api
