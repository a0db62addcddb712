// The fake provisioning service as a child process on a free loopback port,
// with kv::endpoints() pointed at it (plain HTTP) for the life of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "support/test_support.h"

namespace kvtest {

class ProviderProcess {
 public:
  explicit ProviderProcess(std::vector<std::string> extraArgs = {}) : port(freePort()) {
    std::vector<std::string> argv = {KV_FAKE_fake_provider, "--port", std::to_string(port), "--record",
                                     dir.file("requests.log")};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child = std::make_unique<Child>(argv);
    waitFor([this] { return child->output().find("listening") != std::string::npos || !child->running(); });
    saved = kv::endpoints();
    kv::Endpoints& e = kv::endpoints();
    e.scheme = "http";
    e.mainHost = "127.0.0.1:" + std::to_string(port);
    e.mirrorHost = "127.0.0.1";
    e.mirrorPort = std::to_string(port);
  }
  ~ProviderProcess() { kv::endpoints() = saved; }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // "METHOD PATH BODY" lines of the requests the service saw.
  std::string requests() const { return readText(dir.file("requests.log")); }

  TempDir dir;
  int port;
  std::unique_ptr<Child> child;

 private:
  kv::Endpoints saved;
};

}  // namespace kvtest
