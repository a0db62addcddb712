// Loopback helpers for the subscription tests: a scripted in-process HTTP
// server, a guard that restores kv::endpoints(), and the fake-provider
// process.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoints.h"
#include "support/test_support.h"

namespace subtest {

// An httplib server on 127.0.0.1 (port picked by the system) whose every
// request goes to `reply`; requests are remembered as "METHOD PATH".
class ScriptedServer {
 public:
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req.method + " " + req.path);
        bodies_.push_back(req.body);
        headers_.push_back(req.headers);
      }
      reply_(req, res);
    };
    server_.Get(".*", h).Post(".*", h);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    kvtest::waitFor([this] { return server_.is_running(); });
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://" + hostPort(); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string body(size_t i) const {
    std::lock_guard lock(mu_);
    return bodies_.at(i);
  }
  httplib::Headers headers(size_t i) const {
    std::lock_guard lock(mu_);
    return headers_.at(i);
  }

 private:
  Reply reply_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> bodies_;
  std::vector<httplib::Headers> headers_;
};

// Restores the provisioning addresses a test changed.
class EndpointsGuard {
 public:
  EndpointsGuard() : saved_(kv::endpoints()) {}
  ~EndpointsGuard() { kv::endpoints() = saved_; }
  EndpointsGuard(const EndpointsGuard&) = delete;
  EndpointsGuard& operator=(const EndpointsGuard&) = delete;

 private:
  kv::Endpoints saved_;
};

// The fake-provider program on a system-picked port; waits for its banner.
class FakeProvider {
 public:
  explicit FakeProvider(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> argv{KV_FAKE_fake_provider, "--port", "0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_ = std::make_unique<kvtest::Child>(argv);
    const std::string banner = "fake-provider listening on ";
    kvtest::waitFor([&] { return child_->output().find('\n') != std::string::npos || !child_->running(); });
    std::string out = child_->output();
    size_t at = out.find(banner);
    if (at != std::string::npos) url_ = out.substr(at + banner.size(), out.find('\n', at) - at - banner.size());
  }
  const std::string& url() const { return url_; }  // "" when it failed to start
  std::string hostPort() const { return url_.substr(url_.find("://") + 3); }
  std::string port() const { return url_.substr(url_.rfind(':') + 1); }
  std::string output() const { return child_->output(); }

 private:
  std::unique_ptr<kvtest::Child> child_;
  std::string url_;
};

}  // namespace subtest
