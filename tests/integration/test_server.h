// An HttpServer on a loopback port with the handlers or the route table a
// test gives; stopped and joined at the end of the test.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "api/http_server.h"
#include "api/route_table.h"

namespace kvtest {

class TestServer {
 public:
  explicit TestServer(kv::api::HttpServer::Handler handler, kv::api::HttpServer::EarlyHandler early = {},
                      kv::api::ServerLimits limits = {}, const std::string& listen = "127.0.0.1:0")
      : server_(std::move(handler), std::move(early), limits) {
    start(listen);
  }
  explicit TestServer(const kv::api::RouteTable& routes, kv::api::ServerLimits limits = {},
                      const std::string& listen = "127.0.0.1:0")
      : server_(routes, limits) {
    start(listen);
  }
  ~TestServer() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  bool bound() const { return bound_.has_value(); }
  int port() const { return server_.port(); }
  kv::api::HttpServer& server() { return server_; }

 private:
  void start(const std::string& listen) {
    bound_ = server_.bind(listen);
    if (bound_) serving_ = std::thread([this] { (void)server_.serve(); });
  }

  kv::api::HttpServer server_;
  kv::Status bound_;
  std::thread serving_;
};

}  // namespace kvtest
