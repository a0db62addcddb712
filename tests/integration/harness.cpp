/*
 * Builds and tears down the in-process agent that harness.h declares. The constructor puts
 * failing, recording fakes of nft, iptables and ip6tables first on PATH. It then loads State from
 * the scratch data folder and creates the MihomoManager with that state's secret. Last, it
 * registers the Server's routes and serves them from a thread. The destructor goes the other way:
 * background tasks, then the core, then the listener and its thread.
 */
#include "harness.h"

#include <stdexcept>

#include "core/files.h"

namespace kvtest {

Agent::Agent(AgentOptions opt) {
  binDir = dir.file("bin");
  for (const char* tool : {"nft", "iptables", "ip6tables"}) {
    // Each fake appends its name and arguments to firewall.log and exits 1, so every firewall
    // command the agent runs is recorded and seen as failed.
    writeScript(binDir, tool, std::string("echo \"") + tool + " $*\" >> \"" + binDir + "/firewall.log\"\nexit 1\n");
  }
  path_ = std::make_unique<PathPrepend>(binDir);
  dataDir = dir.file("data");
  if (!opt.stateJSON.empty()) writeText(dataDir + "/state.json", opt.stateJSON, 0600);
  auto loaded = kv::LoadState(kv::joinPath(dataDir, "state.json"));
  // A state that cannot load throws, so the test fails while building the Agent, not later.
  if (!loaded) throw std::runtime_error("load state: " + loaded.error().text);
  state = std::move(*loaded);
  controllerPort = opt.controllerPort != 0 ? opt.controllerPort : freePort();
  mihomo = std::make_unique<kv::MihomoManager>(
      opt.core, opt.binary, dataDir, "127.0.0.1:" + std::to_string(controllerPort), state->Snapshot().MihomoSecret);
  mihomo->ServiceCmd = opt.serviceCmd;
  // A controller the test serves itself stands in for the core's.
  if (opt.controllerPort != 0) mihomo->controllerGate = [] { return kv::Status{}; };
  server = std::make_unique<kv::api::Server>(*state, *mihomo);
  // No-op hooks let routes that would end or exec the process return, leaving the test program
  // running.
  server->exitProcess = [](int) {};
  server->replaceProcess = [](const std::string&) {};  // never exec the test program
  server->registerRoutes(routes_);
  http_ = std::make_unique<kv::api::HttpServer>(routes_);
  // Port 0 lets the system pick a free loopback port; port() reads back the one chosen.
  if (auto st = http_->bind("127.0.0.1:0"); !st) throw std::runtime_error(st.error().text);
  serving_ = std::thread([this] { (void)http_->serve(); });
}

Agent::~Agent() {
  server->stopBackgroundTasks();
  // The core is stopped here only when no service command drives it.
  if (mihomo->ServiceCmd.empty()) (void)mihomo->Stop();
  http_->stop();
  if (serving_.joinable()) serving_.join();
}

}  // namespace kvtest
