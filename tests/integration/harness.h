// An in-process agent on a loopback port: State in a scratch data folder,
// a MihomoManager (by default on the fake core), the Server with its routes
// and the HTTP listener on a free port. Recording fakes of nft and iptables
// come first on PATH, so no test ever touches this machine's firewall; they
// append their arguments to binDir/firewall.log.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/route_table.h"
#include "api/server.h"
#include "core/state.h"
#include "proxy/mihomo_manager.h"
#include "support/test_support.h"

namespace kvtest {

struct AgentOptions {
  std::string core = "mihomo";
  std::string binary = KV_FAKE_fake_core;  // the core program
  int controllerPort = 0;                  // 0: a free port
  std::string serviceCmd;
  std::string stateJSON;  // written as state.json before loading, when not empty
};

inline AgentOptions withState(std::string json) {
  AgentOptions o;
  o.stateJSON = std::move(json);
  return o;
}
inline AgentOptions withCore(std::string core) {
  AgentOptions o;
  o.core = std::move(core);
  return o;
}
inline AgentOptions withBinary(std::string binary) {
  AgentOptions o;
  o.binary = std::move(binary);
  return o;
}

class Agent {
 public:
  explicit Agent(AgentOptions opt = {});
  ~Agent();  // stops the core it may have started, then the listener

  int port() const { return http_->port(); }
  size_t workerThreads() const { return http_->workerThreads(); }
  HttpReply get(const std::string& path) const { return http(port(), "GET", path); }
  HttpReply post(const std::string& path, const std::string& body) const { return http(port(), "POST", path, body); }

  TempDir dir;
  std::string binDir;  // first on PATH: recording fakes of nft and iptables
  std::string dataDir;
  int controllerPort = 0;
  std::unique_ptr<kv::State> state;
  std::unique_ptr<kv::MihomoManager> mihomo;
  std::unique_ptr<kv::api::Server> server;

 private:
  std::unique_ptr<PathPrepend> path_;
  kv::api::RouteTable routes_;
  std::unique_ptr<kv::api::HttpServer> http_;
  std::thread serving_;
};

}  // namespace kvtest
