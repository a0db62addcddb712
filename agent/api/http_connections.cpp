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

std::string hostKey(const sockaddr* a) {
  if (a == nullptr) return "";
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a->sa_family == AF_INET6) {
    // A device forms any number of addresses in its /64 (privacy addresses
    // alone make new ones every day): the /64 is the host.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 8);
  }
  return "";
}

// One connection, from its acceptance to its close; the library's socket
// context. Its fields but fd and host are guarded by watchMu_.
struct HttpServer::Peer {
  // Where the connection's current request is: its head or body still
  // arriving (both under a deadline, the connection idle for the fair
  // share), or whole and being answered.
  enum class Phase { Head, Body, Answer };
  int fd = -1;
  std::string host;                             // hostKey of the client (event thread only)
  std::chrono::steady_clock::time_point since;  // ready for the current request since
  Phase phase = Phase::Head;
  bool cut = false;  // shut down: overdue, or its room given to another host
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
  peer->since = Clock::now();
  {
    std::lock_guard lock(watchMu_);
    peers_.insert(peer.get());
    kickWatchLocked(peer->since + limits_.headDeadline);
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
    if (peer->cut) --cutOpen_;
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
  if (peer->phase != Peer::Phase::Head) return;
  peer->phase = Peer::Phase::Body;
  kickWatchLocked(peer->since + limits_.requestDeadline);
}

void HttpServer::requestArrived(MHD_Connection* conn) {
  Peer* peer = peerOf(conn);
  if (peer == nullptr) return;
  std::lock_guard lock(watchMu_);
  peer->phase = Peer::Phase::Answer;
}

void HttpServer::headAwaited(MHD_Connection* conn) {
  Peer* peer = peerOf(conn);
  if (peer == nullptr) return;
  std::lock_guard lock(watchMu_);
  peer->phase = Peer::Phase::Head;
  peer->since = Clock::now();
  kickWatchLocked(peer->since + limits_.headDeadline);
}

bool HttpServer::admits(const std::string& host) {
  const auto held = [this](const std::string& h) {
    const auto it = hosts_.find(h);
    return it != hosts_.end() ? it->second : 0u;
  };
  const unsigned own = held(host);
  if (own >= limits_.connectionsPerHost) return false;
  const unsigned limit = connectionLimit_.load();
  std::lock_guard lock(watchMu_);
  const size_t open = connections_.load() - cutOpen_;
  if (open < limit && (limit <= limits_.panelReserve || open + limits_.panelReserve < limit)) return true;
  // The last connections, and a place once all are taken, go to a host only
  // when it holds at least two fewer than the host holding the most, so the
  // share it gets comes out fairer. Once all are taken, that host's idle
  // connection that has waited longest makes room (one whose request is
  // being answered is left alone).
  unsigned most = 0;
  for (const auto& [h, n] : hosts_) most = std::max(most, n);
  if (own + 2 > most) return false;
  if (open < limit) return true;
  Peer* idlest = nullptr;
  unsigned idlestHeld = 0;
  for (Peer* peer : peers_) {
    if (peer->cut || peer->phase == Peer::Phase::Answer) continue;
    const unsigned n = held(peer->host);
    if (idlest == nullptr || n > idlestHeld || (n == idlestHeld && peer->since < idlest->since)) {
      idlest = peer;
      idlestHeld = n;
    }
  }
  if (idlest == nullptr || own + 2 > idlestHeld) return false;
  cutLocked(idlest);
  return true;
}

void HttpServer::cutLocked(Peer* peer) {
  // The library sees the end of the stream and closes the connection on its
  // own thread; the descriptor stays its own until then.
  ::shutdown(peer->fd, SHUT_RDWR);
  peer->cut = true;
  ++cutOpen_;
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
      if (peer->phase == Peer::Phase::Answer || peer->cut) continue;
      const auto due =
          peer->since + (peer->phase == Peer::Phase::Head ? limits_.headDeadline : limits_.requestDeadline);
      if (due <= now) {
        cutLocked(peer);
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
