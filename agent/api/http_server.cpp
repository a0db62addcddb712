#include "api/http_server.h"

#include <malloc.h>
#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "api/http_connections.h"
#include "api/http_exchange.h"
#include "api/http_head_checks.h"
#include "api/local_address.h"

namespace kv::api {

namespace {

// No other site may show the panel in a frame (a hidden frame turns one
// click into "VPN off" or a reboot), and the panel loads only its own files.
constexpr const char* kFrameOptions = "DENY";
constexpr const char* kContentPolicy = "default-src 'self'; frame-ancestors 'none'";
constexpr size_t kEventThreadStack = 256 * 1024;
constexpr const char* kBadRequest = "некорректный HTTP-запрос";
constexpr const char* kBusy = "агент занят, повторите позже";
constexpr const char* kOutboundBusy = "агент занят внешними запросами, повторите позже";

void freeBody(void* body) { delete static_cast<std::string*>(body); }

// Sends the reply: the body moves into the library's response without a
// copy; the security headers are added unless the handler set them.
MHD_Result queueReply(MHD_Connection* conn, Response& out) {
  auto body = std::make_unique<std::string>(std::move(out.body));
  MHD_Response* reply =
      MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &freeBody, body.get());
  if (reply == nullptr) return MHD_NO;
  body.release();
  bool typed = false, framed = false, policed = false;
  for (const auto& [name, value] : out.headers) {
    typed = typed || sameName(name, "Content-Type");
    framed = framed || sameName(name, "X-Frame-Options");
    policed = policed || sameName(name, "Content-Security-Policy");
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  if (!typed) MHD_add_response_header(reply, "Content-Type", "text/plain; charset=utf-8");
  if (!framed) MHD_add_response_header(reply, "X-Frame-Options", kFrameOptions);
  if (!policed) MHD_add_response_header(reply, "Content-Security-Policy", kContentPolicy);
  const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(out.status), reply);
  MHD_destroy_response(reply);  // the connection keeps its own reference
  return queued;
}

void writeTooLarge(Response& res) { writeError(res, 413, "слишком большой запрос"); }

}  // namespace

struct HttpServer::Glue {
  // Called on the event thread: once with the head, then with each piece of
  // the body, then with none once the body is complete (and again when a
  // suspended connection is resumed).
  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char* version,
                              const char* upload, size_t* uploadSize, void** context) {
    // Nothing may be thrown through the library: out of memory here ends
    // the connection instead.
    try {
      return request(static_cast<HttpServer*>(cls), conn, url, method, version, upload, uploadSize, context);
    } catch (...) {
      return MHD_NO;
    }
  }

  static MHD_Result request(HttpServer* self, MHD_Connection* conn, const char* url, const char* method,
                            const char* version, const char* upload, size_t* uploadSize, void** context) {
    auto* ex = static_cast<Exchange*>(*context);
    if (ex == nullptr) {
      self->headArrived(conn);
      ex = new Exchange;  // freed by onCompleted
      *context = ex;
      ex->req.method = method;
      ex->req.path = url != nullptr ? url : "";
      HeaderScan scan{&ex->req.headers};
      MHD_get_connection_values(conn, MHD_HEADER_KIND, &collectHeader, &scan);
      if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        ex->req.localAddress = socketLocalAddress(info->connect_fd);
      }
      return self->beginRequest(conn, *ex, scan.malformed, version) ? MHD_YES : MHD_NO;
    }
    if (*uploadSize != 0) {
      self->takeBody(*ex, upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    self->bodyComplete(conn, *ex);
    if (ex->tooLarge) {
      writeTooLarge(ex->res);
      return queueReply(conn, ex->res);
    }
    if (ex->busy) {
      writeError(ex->res, 503, kBusy);
      return queueReply(conn, ex->res);
    }
    if (ex->ready || ex->answered.load(std::memory_order_acquire)) return queueReply(conn, ex->res);
    if (ex->handed) return MHD_YES;
    ex->handed = true;
    if (!self->startWork(conn, ex)) {
      writeError(ex->res, 503, "сервер останавливается");
      return queueReply(conn, ex->res);
    }
    return MHD_YES;
  }

  // Before a connection is set up: its host's share.
  static MHD_Result onAccept(void* cls, const sockaddr* addr, socklen_t /*len*/) {
    try {
      return static_cast<HttpServer*>(cls)->admits(hostKey(addr)) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_NO;
    }
  }

  static void onConnection(void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<HttpServer*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      ++self->connections_;
      try {
        self->peerStarted(conn, socketContext);
      } catch (...) {
        *socketContext = nullptr;  // not watched; the idle time-out still ends it
      }
      return;
    }
    self->peerClosed(*socketContext);
    *socketContext = nullptr;
    if (--self->connections_ == 0) {
#ifdef __GLIBC__
      // The last connection is gone: hand the memory of the connection
      // buffers freed since back to the kernel (glibc keeps freed heap
      // below other blocks otherwise), so a burst of clients leaves nothing
      // behind.
      malloc_trim(0);
#endif
    }
  }

  static void onCompleted(void* cls, MHD_Connection* conn, void** context, MHD_RequestTerminationCode /*why*/) {
    auto* self = static_cast<HttpServer*>(cls);
    // A kept-alive connection waits for its next head from now on.
    self->headAwaited(conn);
    auto* ex = static_cast<Exchange*>(*context);
    if (ex == nullptr) return;
    *context = nullptr;
    if (ex->counted) self->workCompleted();
    self->releaseBody(*ex);
    // A restart or a reboot that waited for its reply to be written; it may
    // block, so not on the event thread.
    if (ex->res.afterReply) {
      try {
        self->pool_.submit(std::move(ex->res.afterReply));
      } catch (...) {
      }
    }
    delete ex;
  }
};

HttpServer::HttpServer(Handler handler, EarlyHandler early, ServerLimits limits, LaterHandler later,
                       OutboundTest outbound)
    : handler_(std::move(handler)),
      early_(std::move(early)),
      later_(std::move(later)),
      isOutbound_(std::move(outbound)),
      limits_(limits),
      pool_(limits.workers, limits.workerIdle),
      outbound_(limits.outboundWorkers, limits.workerIdle) {}

HttpServer::HttpServer(const RouteTable& routes, ServerLimits limits)
    : HttpServer([&routes](const Request& req, Response& res) { routes.dispatch(req, res); },
                 [&routes](const Request& head, Response& res) { return routes.answerAtOnce(head, res); }, limits,
                 [&routes](const Request& req, Response& res, const Later& later) {
                   return routes.answerLater(req, res, later);
                 },
                 [&routes](const Request& req) { return routes.outbound(req); }) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::bind(const std::string& listen) {
  auto fd = openListenSocket(listen);
  if (!fd) return fail(fd.error());
  connectionLimit_ = totalConnections();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = *fd;
  port_ = boundPort(*fd);
  listen_ = listen;
  return {};
}

bool HttpServer::beginRequest(MHD_Connection* conn, Exchange& ex, bool badHeaders, const char* version) {
  // A head that could be read two ways is refused before anything else
  // looks at it, and the connection ends with the reply.
  if (badHeaders || !unambiguous(ex.req, version != nullptr ? version : "")) {
    writeError(ex.res, 400, kBadRequest);
    ex.res.setHeader("Connection", "close");
    ex.ready = true;
    return queueReply(conn, ex.res) == MHD_YES;
  }
  // The body as announced: chunked (length unknown), a length, or none.
  const bool chunked = !ex.req.header("Transfer-Encoding").empty();
  const std::string length = chunked ? std::string() : ex.req.header("Content-Length");
  uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  const bool overLimit = ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limits_.maxBody);
  const bool hasBody = chunked || overLimit || (ec == std::errc() && declared > 0);

  if (early_) {
    try {
      ex.ready = early_(ex.req, ex.res);
    } catch (const std::exception& e) {
      ex.res = Response();
      writeError(ex.res, 500, e.what());
      ex.ready = true;
    }
  }
  if (!ex.ready && overLimit) {
    // Refused before a byte of the body is read.
    writeTooLarge(ex.res);
    ex.ready = true;
  }
  bool full = false;
  if (!ex.ready && hasBody && !makeBodyRoom(ex, kFirstRoom)) {
    // The bodies in flight have taken all there is and none has stalled:
    // no byte of this one is read, and its connection ends with the reply
    // (a connection kept for a body that cannot come costs its buffers).
    writeError(ex.res, 503, kBusy);
    ex.ready = full = true;
  }
  // A reply queued now, before the body, makes the library close the
  // connection after it with the body unread, and a close with unread
  // bytes resets the connection: the client may lose the reply before it
  // reads it. So only a body announced past the cap (it could be any size)
  // or one with no room is refused at once; any other refused body is read
  // and dropped (within the request's deadline) and the reply goes out at
  // its end. Without a body the reply waits for the next call too, so the
  // connection stays open for the next request.
  if (ex.ready && (overLimit || full)) return queueReply(conn, ex.res) == MHD_YES;
  return true;
}

bool HttpServer::startWork(MHD_Connection* conn, Exchange* ex) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++working_;
  }
  ex->counted = true;
  MHD_suspend_connection(conn);
  if (later_) {
    // Every copy of the Later shares one flag: a second finish does nothing.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const Later later{[this](std::function<void()> task) { pool_.submit(std::move(task)); },
                      [conn, ex, finished] {
                        if (!finished->exchange(true)) finishWork(conn, ex);
                      }};
    // What it throws, it throws before keeping the request: answered here.
    try {
      if (later_(ex->req, ex->res, later)) return true;
    } catch (const std::exception& e) {
      ex->res = Response();
      writeError(ex->res, 500, e.what());
      later.finish();
      return true;
    } catch (...) {
      ex->res = Response();
      writeError(ex->res, 500, "internal error");
      later.finish();
      return true;
    }
  }
  auto work = [this, conn, ex] {
    runHandler(*ex);
    finishWork(conn, ex);
  };
  if (isOutbound_ && isOutbound_(ex->req)) {
    // Waits for one of the few outbound threads, or answers 503 once it has
    // waited too long (the watch thread sees to that).
    const auto deadline = Clock::now() + limits_.outboundWait;
    outbound_.submit(std::move(work), deadline, [conn, ex] {
      ex->res = Response();
      writeError(ex->res, 503, kOutboundBusy);
      finishWork(conn, ex);
    });
    std::lock_guard lock(watchMu_);
    kickWatchLocked(deadline);
    return true;
  }
  pool_.submit(std::move(work));
  return true;
}

void HttpServer::finishWork(MHD_Connection* conn, Exchange* ex) {
  ex->answered.store(true, std::memory_order_release);
  // From here on the exchange belongs to the event thread again.
  MHD_resume_connection(conn);
}

void HttpServer::workCompleted() {
  // Only a stop waits for the count to reach zero: waking anyone on every
  // request would cost each reply two more context switches.
  std::unique_lock lock(mu_);
  const bool wake = --working_ == 0 && stopping_;
  lock.unlock();
  if (wake) drained_.notify_all();
}

void HttpServer::runHandler(Exchange& ex) {
  try {
    handler_(ex.req, ex.res);
  } catch (const std::exception& e) {
    ex.res = Response();
    writeError(ex.res, 500, e.what());
  } catch (...) {
    ex.res = Response();
    writeError(ex.res, 500, "internal error");
  }
}

Status HttpServer::serve() {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  if (listenFd_ < 0) return fail("http: Server closed");
  const unsigned total = totalConnections();
  connectionLimit_ = total;
  // The library's own limit leaves room above the total for the connections
  // cut to make room that it has not closed yet; admits() keeps the total.
  // The per-host limit is admits()' too (the library's counts exact
  // addresses).
  const unsigned libraryLimit = total + limits_.panelReserve;
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  daemon_ = MHD_start_daemon(flags, 0, &Glue::onAccept, this, &Glue::onRequest, this,               //
                             MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd_),          //
                             MHD_OPTION_NOTIFY_COMPLETED, &Glue::onCompleted, this,                 //
                             MHD_OPTION_NOTIFY_CONNECTION, &Glue::onConnection, this,               //
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory,          //
                             MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutSeconds,             //
                             MHD_OPTION_CONNECTION_LIMIT, libraryLimit,                             //
                             MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(kEventThreadStack),  //
#if MHD_VERSION >= 0x00097701
                             // Folded lines, blanks before a colon, a missing Host and a body
                             // framed twice are refused by the library itself (400).
                             MHD_OPTION_CLIENT_DISCIPLINE_LVL, 1,  //
#endif
                             MHD_OPTION_END);
  if (daemon_ == nullptr) return fail("listen tcp " + listen_ + ": the HTTP server could not start");
  listenFd_ = -1;  // the daemon closes it
  watcher_ = std::thread([this] { watch(); });
  changed_.wait(lock, [this] { return stopped_; });
  return {};
}

void HttpServer::stop() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    changed_.wait(lock, [this] { return stopped_; });
    return;
  }
  stopping_ = true;
  // The library must not be stopped with a connection suspended, and a
  // reply made meanwhile must not be cut: wait until every request handed
  // off has been answered (an outbound one still waiting is answered by the
  // watch thread once its wait is over).
  drained_.wait(lock, [this] { return working_ == 0; });
  MHD_Daemon* daemon = std::exchange(daemon_, nullptr);
  lock.unlock();
  if (daemon != nullptr) MHD_stop_daemon(daemon);  // joins the event thread, closes every connection
  {
    std::lock_guard watchLock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  lock.lock();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace kv::api
