// The plain-HTTP listener: every connection on a thread of its own, every
// request (any method, any path) handed to one handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/http_types.h"
#include "core/error.h"

namespace httplib {
class Server;
}

namespace kv::api {

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a "host:port" address (":8888" is every interface; port 0 picks a
  // free one). The error reads like "listen tcp :8888: bind: address already in use".
  Status bind(const std::string& listen);
  int port() const { return port_; }
  // Serves until stop(); returns an error when the listener fails.
  Status serve();
  void stop();

 private:
  std::unique_ptr<httplib::Server> svr_;
  int port_ = 0;
  int listenFd_ = -1;  // the bound socket, to widen the listen backlog
};

// Splits a listen address into host and port; "" host means every interface.
Result<std::pair<std::string, int>> splitListenAddress(const std::string& listen);

// The cross-site guard: a state-changing request (any method but GET and
// HEAD) whose Origin header names another host or port than its Host header.
bool isCrossSiteWrite(const Request& req);

}  // namespace kv::api
