#include "api/http_server.h"

#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "core/files.h"

namespace kv::api {

namespace {

// One detached thread per connection with a modest stack, so a long request
// (an activation, a self-update) never holds up the others.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto* task = new Task{this, std::move(fn)};
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (pthread_create(&tid, &attr, &ThreadPerConnection::run, task) != 0) {
      // No thread to be had: serve on the listening thread rather than drop it.
      run(task);
    }
    pthread_attr_destroy(&attr);
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  static constexpr size_t kStackSize = 512 * 1024;
  static constexpr uintptr_t kMadviseMargin = 16 * 1024;
  struct Task {
    ThreadPerConnection* owner;
    std::function<void()> fn;
  };
  static void* run(void* arg) {
    auto* task = static_cast<Task*>(arg);
    task->fn();
    ThreadPerConnection* owner = task->owner;
    delete task;
    bool last = false;
    {
      std::lock_guard lock(owner->mu_);
      last = --owner->active_ == 0;
      if (last) owner->done_.notify_all();
    }
    // A burst of connections leaves memory behind that a router cannot
    // spare: glibc keeps the stacks of ended threads for reuse (pages the
    // handler touched stay resident) and each thread's malloc arena keeps
    // its freed pages. Hand both back to the kernel; the address space stays
    // reserved, so the next thread or allocation just faults fresh pages in.
    releaseUnusedStack();
#ifdef __GLIBC__
    if (last) malloc_trim(0);
#endif
    return nullptr;
  }
  // Drops the pages of this thread's stack below the current frame: nothing
  // runs there any more once the connection is served.
  static void releaseUnusedStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    size_t guard = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The real frame, not the address of a local: with sanitizers locals may
    // live on a separate "fake stack" anywhere in the heap.
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto stackLow = reinterpret_cast<uintptr_t>(base);
    if (frame < stackLow || frame >= stackLow + size) return;
    uintptr_t low = (stackLow + guard + page - 1) & ~(page - 1);
    // 16 KiB of margin for the madvise call itself (and any interceptor in
    // front of it), which runs below this frame.
    if (frame - stackLow < guard + kMadviseMargin) return;
    uintptr_t high = (frame - kMadviseMargin) & ~(page - 1);
    if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
  }
  std::mutex mu_;
  std::condition_variable done_;
  int active_ = 0;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "host:port" with a default port; IPv6 literals keep their brackets.
std::pair<std::string, std::string> hostPort(std::string_view authority, std::string_view defaultPort) {
  std::string a(authority);
  std::string host = a, port(defaultPort);
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close != std::string::npos) {
      host = a.substr(0, close + 1);
      if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  return {lower(host), port};
}

Request toRequest(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.body = in.body;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  return r;
}

void fromResponse(Response&& out, httplib::Response& res) {
  res.status = out.status;
  std::string contentType = "text/plain; charset=utf-8";
  for (auto& [k, v] : out.headers) {
    if (lower(k) == "content-type") {
      contentType = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!out.afterReply) {
    res.set_content(std::move(out.body), contentType);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(out.body));
  auto after = std::move(out.afterReply);
  res.set_content_provider(
      body->size(), contentType,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      [after](bool /*success*/) { after(); });
}

}  // namespace

bool isCrossSiteWrite(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  std::string value;
  bool present = false;
  for (const auto& [k, v] : req.headers) {
    if (lower(k) == "origin") {
      value = v;
      present = true;
      break;
    }
  }
  if (!present) return false;
  std::string o = lower(value);
  std::string defaultPort;
  if (o.rfind("http://", 0) == 0) {
    o = o.substr(7);
    defaultPort = "80";
  } else if (o.rfind("https://", 0) == 0) {
    o = o.substr(8);
    defaultPort = "443";
  } else {
    return true;  // "null" and anything else that names no site of ours
  }
  if (auto slash = o.find('/'); slash != std::string::npos) o.resize(slash);
  std::string host = req.header("Host");
  if (host.empty()) return true;
  return hostPort(o, defaultPort) != hostPort(host, "80");
}

Result<std::pair<std::string, int>> splitListenAddress(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + listen + ": address " + listen + ": missing port in address");
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return fail("listen tcp " + listen + ": address " + port + ": invalid port");
  }
  return std::pair{host, std::stoi(port)};
}

HttpServer::HttpServer(Handler handler) : svr_(std::make_unique<httplib::Server>()) {
  svr_->new_task_queue = [] { return new ThreadPerConnection(); };
  // The library writes the header block and the body in separate sends; with
  // Nagle on, every answer after the first on a kept-alive connection waits
  // for the client's delayed ACK (about 40 ms). Accepted sockets inherit it.
  svr_->set_tcp_nodelay(true);
  // No cap on the requests one kept-alive connection may carry (the
  // library's default closes it after 5, costing a new connection and a new
  // thread every few panel requests).
  svr_->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second agent bind the same port instead of failing.
  svr_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  auto adapter = [handler = std::move(handler)](const httplib::Request& in, httplib::Response& res) {
    Request req = toRequest(in);
    Response out;
    try {
      handler(req, out);
    } catch (const std::exception& e) {
      out = Response();
      writeError(out, 500, e.what());
    } catch (...) {
      out = Response();
      writeError(out, 500, "internal error");
    }
    fromResponse(std::move(out), res);
  };
  // cpp-httplib hands HEAD to the GET handlers; every path of every method
  // reaches the one handler, which decides about methods itself.
  svr_->Get(".*", adapter);
  svr_->Post(".*", adapter);
  svr_->Put(".*", adapter);
  svr_->Patch(".*", adapter);
  svr_->Delete(".*", adapter);
  svr_->Options(".*", adapter);
}

HttpServer::~HttpServer() = default;

Status HttpServer::bind(const std::string& listen) {
  auto hp = splitListenAddress(listen);
  if (!hp) return fail(hp.error());
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  errno = 0;
  if (hp->second == 0) {
    int p = svr_->bind_to_any_port(host);
    if (p <= 0) return fail("listen tcp " + listen + ": bind: " + (errno ? errnoText(errno) : "failed"));
    port_ = p;
  } else {
    if (!svr_->bind_to_port(host, hp->second)) {
      return fail("listen tcp " + listen + ": bind: " + (errno ? errnoText(errno) : "failed"));
    }
    port_ = hp->second;
  }
  // The library listens with a backlog of 5; with many clients connecting at
  // once the kernel would drop the rest and make them retry seconds later.
  if (listenFd_ >= 0) ::listen(listenFd_, SOMAXCONN);
  return {};
}

Status HttpServer::serve() {
  if (!svr_->listen_after_bind()) return fail("http: Server closed");
  return {};
}

void HttpServer::stop() { svr_->stop(); }

}  // namespace kv::api
