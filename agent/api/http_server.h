// The plain-HTTP listener on libmicrohttpd: one event thread holds every
// connection (an idle or slowly sending client costs a small buffer, no
// thread); what can be answered at once (the panel's files, refusals) is
// answered there; a request answered later (one that waits for something
// shared, such as a status poll) waits holding no thread; every other request
// is handed, with its body, to a worker thread of a bounded pool, or of a
// small pool of its own when it waits on servers outside the router. A
// suspended connection is resumed with its reply.
//
// What one host on the network can take is bounded: connections per client
// (an IPv4 address, an IPv6 /64) and in all, shared fairly once they run
// short; the time a request head, and the whole request, may take to arrive;
// the size of a body and the memory the bodies in flight take together,
// where a body that stalls gives its room up to a newer one. Heads that could be read two ways (a
// header name with a blank, a folded line, a body framed twice) are refused.
//
// Every reply carries the security headers that keep the panel out of other
// sites' frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "api/http_types.h"
#include "api/listen_socket.h"
#include "api/route_table.h"
#include "api/worker_pool.h"
#include "core/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kv::api {

struct ServerLimits {
  // One request body; a larger one is refused with 413 without being kept.
  size_t maxBody = 64 * 1024;
  // The bodies of all connections together, counted as their bytes arrive.
  // A body that needs more room than is left takes it from the bodies still
  // arriving bodyStall after they began, the first begun first (each
  // dropped, and answered 503 when it ends): one that trickles in cannot
  // hold room a newer one needs. With none such it is refused (503).
  size_t bodyBudget = 4 * 1024 * 1024;
  // Bodies on the home network arrive within milliseconds.
  std::chrono::milliseconds bodyStall{1000};
  size_t workers = 16;
  // Threads for the requests that wait on servers outside the router.
  size_t outboundWorkers = 3;
  // How long such a request may wait for one of them before a 503.
  std::chrono::milliseconds outboundWait{30000};
  std::chrono::milliseconds workerIdle{2000};  // a worker with nothing to do ends after this
  unsigned idleTimeoutSeconds = 5;             // a connection silent this long is closed
  // A request head (request line and headers) must be in within this,
  // however slowly its bytes trickle in, and the whole request, head and
  // body, within requestDeadline; both count from the moment the connection
  // was ready for the request (its start or the reply before).
  std::chrono::milliseconds headDeadline{10000};
  std::chrono::milliseconds requestDeadline{30000};
  size_t connectionMemory = 16 * 1024;  // per connection: request head and reply head
  // Per client: an IPv4 address, or an IPv6 /64 (one device picks any
  // number of addresses in its /64).
  unsigned connectionsPerHost = 32;
  // Connections in all: at most this, and fewer where the descriptor limit
  // would not leave descriptorReserve for the agent's own files, sockets and
  // children.
  unsigned maxConnections = 1024;
  unsigned descriptorReserve = 128;
  // The last connections go only to hosts that hold clearly fewer than the
  // host holding the most; once all are taken, that host gives up its
  // oldest idle one for such a newcomer. So one more device (the one showing
  // the panel) still gets in when others, however many addresses they use,
  // have taken the rest.
  unsigned panelReserve = 16;
};

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Runs on the event thread once a request's head is in (its body is not
  // read yet). Returns true when it wrote the whole reply into the Response;
  // it must never block.
  using EarlyHandler = std::function<bool(const Request& head, Response&)>;

  // Runs on the event thread with the whole request, before it would go to
  // a worker; true when it took the request over (see Later). It must never
  // block.
  using LaterHandler = std::function<bool(const Request&, Response&, const Later&)>;

  // True for a request whose handler waits on servers outside the router:
  // it runs on the outbound pool.
  using OutboundTest = std::function<bool(const Request&)>;

  // handler runs on a worker thread with the whole request.
  explicit HttpServer(Handler handler, EarlyHandler early = {}, ServerLimits limits = {}, LaterHandler later = {},
                      OutboundTest outbound = {});
  // Serves a route table: refusals and files at once, the paths answered
  // later without a thread, the rest on the workers (Outbound routes on
  // their own pool). The table must outlive the server.
  explicit HttpServer(const RouteTable& routes, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket for a "host:port" address (see
  // openListenSocket; port 0 picks a free one).
  Status bind(const std::string& listen);
  int port() const { return port_; }
  // Serves until stop(); returns an error when the server cannot start.
  Status serve();
  // Answers what is running, refuses what comes meanwhile (503), closes every
  // connection and makes serve() return. Any thread but the handlers'.
  void stop();

  // Live worker threads of both pools (figures and tests).
  size_t workerThreads() const { return pool_.threads() + outbound_.threads(); }
  // Connections the server takes in all (from the limits and the descriptor
  // limit; known once bound).
  unsigned connectionLimit() const { return connectionLimit_.load(); }
  // Open connections, and the bytes the bodies in flight are counted for
  // (figures and tests).
  size_t openConnections() const { return connections_.load(); }
  size_t bodyBytes() const { return bodyBytes_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Exchange;
  struct Peer;
  struct Glue;  // the library's callbacks
  friend struct Glue;

  // The first call for a request, with its head: answers at once or lets the
  // body come. True when the request goes on.
  bool beginRequest(MHD_Connection* conn, Exchange& ex, bool badHeaders, const char* version);
  // Takes a piece of the body into the exchange, within the limits.
  void takeBody(Exchange& ex, const char* data, size_t size);
  // Gives back what the exchange's body was counted for.
  void releaseBody(Exchange& ex);
  // Hands the exchange to the later handler or a worker; false when the
  // server is stopping.
  bool startWork(MHD_Connection* conn, Exchange* ex);
  void runHandler(Exchange& ex);
  // The exchange's reply is in its Response: back to the event thread.
  static void finishWork(MHD_Connection* conn, Exchange* ex);
  // A request counted in working_ has ended (on the event thread).
  void workCompleted();

  // Connections and their heads, for the watch thread.
  void peerStarted(MHD_Connection* conn, void** socketContext);
  void peerClosed(void* socketContext);
  static Peer* peerOf(MHD_Connection* conn);
  // The request's head is in; its whole body is in; the connection waits
  // for the next head (from its start or the end of the reply before).
  void headArrived(MHD_Connection* conn);
  void requestArrived(MHD_Connection* conn);
  void headAwaited(MHD_Connection* conn);
  // Whether a new connection of `host` may come in (it may cut another
  // host's idle connection to make room). Event thread.
  bool admits(const std::string& host);
  // The body of the exchange is complete: no longer one that may give its
  // room up. Event thread.
  void bodyComplete(MHD_Connection* conn, Exchange& ex);
  // Makes room in the body budget by dropping the bodies still arriving that
  // started first, `ex`'s own excepted; false when that is not enough.
  bool makeBodyRoom(const Exchange& ex, size_t room);
  // Connections in all, from the limits and the descriptor limit.
  unsigned totalConnections() const;
  // Tells the watch thread of a new deadline (watchMu_ held); wakes it when
  // the deadline comes before its next look.
  void kickWatchLocked(Clock::time_point due);
  // Shuts a connection down; the library closes it on its own thread
  // (watchMu_ held).
  void cutLocked(Peer* peer);
  // The watch thread: ends connections whose head or request is overdue and
  // answers outbound requests that waited too long.
  void watch();

  Handler handler_;
  EarlyHandler early_;
  LaterHandler later_;
  OutboundTest isOutbound_;
  const ServerLimits limits_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string listen_;
  std::atomic<unsigned> connectionLimit_{0};

  std::mutex mu_;
  std::condition_variable changed_;  // stopping or stopped
  std::condition_variable drained_;  // the last request handed off ended while stopping
  MHD_Daemon* daemon_ = nullptr;
  bool stopping_ = false;
  bool stopped_ = false;
  size_t working_ = 0;                  // requests handed off and not yet ended
  std::atomic<size_t> connections_{0};  // open connections

  // Changed on the event thread only: the bytes the bodies in flight are
  // counted for, and the open connections of each client address.
  std::atomic<size_t> bodyBytes_{0};
  std::unordered_map<std::string, unsigned> hosts_;
  // The exchanges whose body is still arriving and counted, the first
  // started first.
  std::list<Exchange*> arriving_;

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::unordered_set<Peer*> peers_;
  size_t cutOpen_ = 0;                                      // connections shut down and not yet closed by the library
  unsigned long watchEvents_ = 0;                           // counts kicks, so none is lost
  Clock::time_point watchWake_ = Clock::time_point::max();  // the watch's next look
  bool watchStop_ = false;
  std::thread watcher_;

  // The destructor stops the daemon first; the pools then run what they were
  // still given (after-reply tasks) before they go.
  WorkerPool pool_;
  WorkerPool outbound_;
};

}  // namespace kv::api
