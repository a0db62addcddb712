// A preload library for load generators (wrk): every TCP connection to
// 127.0.0.1 that its program has not bound itself leaves from one of the
// loopback addresses 127.0.4.1 to 127.0.4.16 in turn, so one program's
// clients look like sixteen hosts of a home network. The agent lets each
// host hold only so many connections; a load of 200 clients is 200 devices,
// not one.
//
//   LD_PRELOAD=.../libspread-source.so wrk -c200 ...
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr uint32_t kHosts = 16;
std::atomic<uint32_t> next{0};

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

bool toLocalhost(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len < static_cast<socklen_t>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return false;
  return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

bool unbound(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
         local.sin_port == 0;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  static const auto real = reinterpret_cast<ConnectFn>(::dlsym(RTLD_NEXT, "connect"));
  if (real == nullptr) return -1;
  if (toLocalhost(addr, len) && unbound(fd)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (4u << 8) | (1 + next++ % kHosts));
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }
  return real(fd, addr, len);
}
