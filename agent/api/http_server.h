// The plain-HTTP listener on libmicrohttpd: one event thread holds every
// connection (an idle or slowly sending client costs a small buffer, no
// thread); what can be answered at once (the panel's files, refusals) is
// answered there; a request answered later (one that waits for something
// shared, such as a status poll) waits holding no thread; every other request
// is handed, with its body, to a worker thread of a bounded pool. A suspended
// connection is resumed with its reply.
//
// Every reply carries the security headers that keep the panel out of other
// sites' frames. A body over maxBody is refused with 413 without being kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "api/http_types.h"
#include "api/listen_socket.h"
#include "api/route_table.h"
#include "api/worker_pool.h"
#include "core/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kv::api {

struct ServerLimits {
  size_t maxBody = 1024 * 1024;
  size_t workers = 16;
  std::chrono::milliseconds workerIdle{2000};  // a worker with nothing to do ends after this
  unsigned idleTimeoutSeconds = 5;             // a connection silent this long is closed
  size_t connectionMemory = 16 * 1024;         // per connection: request head and reply head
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

  // handler runs on a worker thread with the whole request.
  explicit HttpServer(Handler handler, EarlyHandler early = {}, ServerLimits limits = {}, LaterHandler later = {});
  // Serves a route table: refusals and files at once, the paths answered
  // later without a thread, the rest on the workers. The table must outlive
  // the server.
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

  // Live worker threads (figures and tests).
  size_t workerThreads() const { return pool_.threads(); }

 private:
  struct Exchange;
  struct Glue;  // the library's callbacks
  friend struct Glue;

  // The first call for a request, with its head: answers at once or lets the
  // body come. True when the request goes on.
  bool beginRequest(MHD_Connection* conn, Exchange& ex);
  // Hands the exchange to the later handler or a worker; false when the
  // server is stopping.
  bool startWork(MHD_Connection* conn, Exchange* ex);
  void runHandler(Exchange& ex);
  // The exchange's reply is in its Response: back to the event thread.
  static void finishWork(MHD_Connection* conn, Exchange* ex);
  // A request counted in working_ has ended (on the event thread).
  void workCompleted();

  Handler handler_;
  EarlyHandler early_;
  LaterHandler later_;
  const ServerLimits limits_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string listen_;

  std::mutex mu_;
  std::condition_variable changed_;  // stopping or stopped
  std::condition_variable drained_;  // the last request handed off ended while stopping
  MHD_Daemon* daemon_ = nullptr;
  bool stopping_ = false;
  bool stopped_ = false;
  size_t working_ = 0;                  // requests handed off and not yet ended
  std::atomic<size_t> connections_{0};  // open connections

  // The destructor stops the daemon first; the pool then runs what it was
  // still given (after-reply tasks) before it goes.
  WorkerPool pool_;
};

}  // namespace kv::api
