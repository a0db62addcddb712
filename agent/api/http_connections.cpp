#include "api/http_connections.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "api/http_server.h"

namespace kv::api {

namespace {

// The watch thread looks again at least this long after its last look.
constexpr auto kWatchGranularity = std::chrono::milliseconds(100);

}  // namespace

// A client address as the bytes of its IP address ("" when unknown).
std::string hostKey(const sockaddr* a) {
  if (a == nullptr) return "";
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return "";
}

// One connection, from its acceptance to its close; the library's socket
// context. Its fields but fd and host are guarded by watchMu_.
struct HttpServer::Peer {
  int fd = -1;
  std::string host;                                 // hostKey of the client (event thread only)
  std::chrono::steady_clock::time_point headSince;  // waiting for a head since
  bool awaitingHead = true;
  bool cut = false;  // shut down for an overdue head
};

unsigned HttpServer::totalConnections() const {
  // Below the descriptor limit, so the agent keeps descriptors for its own
  // files, sockets and children however many clients come.
  unsigned total = limits_.maxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t reserve = std::min<rlim_t>(limits_.descriptorReserve, files.rlim_cur / 2);
    total = static_cast<unsigned>(std::min<rlim_t>(total, files.rlim_cur - reserve));
  }
  return total;
}

void HttpServer::peerStarted(MHD_Connection* conn, void** socketContext) {
  auto peer = std::make_unique<Peer>();
  if (const MHD_ConnectionInfo* fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD))
    peer->fd = fd->connect_fd;
  if (const MHD_ConnectionInfo* addr = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
    peer->host = hostKey(addr->client_addr);
  ++hosts_[peer->host];
  peer->headSince = Clock::now();
  {
    std::lock_guard lock(watchMu_);
    peers_.insert(peer.get());
    kickWatchLocked(peer->headSince + limits_.headDeadline);
  }
  *socketContext = peer.release();
}

void HttpServer::peerClosed(void* socketContext) {
  auto* peer = static_cast<Peer*>(socketContext);
  if (peer == nullptr) return;
  {
    // Gone from the watch before the library closes the descriptor, so the
    // watch never shuts down a descriptor that has been reused.
    std::lock_guard lock(watchMu_);
    peers_.erase(peer);
  }
  if (auto it = hosts_.find(peer->host); it != hosts_.end() && --it->second == 0) hosts_.erase(it);
  delete peer;
}

HttpServer::Peer* HttpServer::peerOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
}

void HttpServer::headArrived(MHD_Connection* conn) {
  Peer* peer = peerOf(conn);
  if (peer == nullptr) return;
  std::lock_guard lock(watchMu_);
  peer->awaitingHead = false;
}

void HttpServer::headAwaited(MHD_Connection* conn) {
  Peer* peer = peerOf(conn);
  if (peer == nullptr) return;
  std::lock_guard lock(watchMu_);
  peer->awaitingHead = true;
  peer->headSince = Clock::now();
  kickWatchLocked(peer->headSince + limits_.headDeadline);
}

bool HttpServer::admits(const std::string& host) const {
  const unsigned limit = connectionLimit_.load();
  if (limit <= limits_.panelReserve || connections_.load() + limits_.panelReserve < limit) return true;
  return hosts_.find(host) == hosts_.end();
}

void HttpServer::kickWatchLocked(Clock::time_point due) {
  // Only a deadline before the watch's next look needs to wake it: most
  // new ones (a head awaited from now) come after every one it knows.
  if (due >= watchWake_) return;
  watchWake_ = due;
  ++watchEvents_;
  watchCv_.notify_one();
}

void HttpServer::watch() {
  std::unique_lock lock(watchMu_);
  while (!watchStop_) {
    // Awake: every kick counts until the next look is planned.
    watchWake_ = Clock::time_point::max();
    const unsigned long seen = watchEvents_;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Peer* peer : peers_) {
      if (!peer->awaitingHead || peer->cut) continue;
      const auto due = peer->headSince + limits_.headDeadline;
      if (due <= now) {
        // The library sees the end of the stream and closes the connection
        // on its own thread; the descriptor stays its own until then.
        ::shutdown(peer->fd, SHUT_RDWR);
        peer->cut = true;
      } else {
        next = std::min(next, due);
      }
    }
    // The fallbacks resume connections: not under the lock the event thread takes.
    lock.unlock();
    next = std::min(next, outbound_.expire(now));
    lock.lock();
    if (watchStop_) break;
    const auto changed = [&] { return watchStop_ || watchEvents_ != seen; };
    if (next == Clock::time_point::max()) {
      watchWake_ = next;
      watchCv_.wait(lock, changed);
    } else {
      watchWake_ = std::max(next, now + kWatchGranularity);
      watchCv_.wait_until(lock, watchWake_, changed);
    }
  }
}

}  // namespace kv::api
