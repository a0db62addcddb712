// The built program's end on SIGTERM (an init script's stop) and SIGINT
// (Ctrl-C): the core it runs is stopped, the firewall openings it made are
// removed, and it exits 0. Recording stand-ins of nft, iptables and
// ip6tables that keep their rules (tests/fixtures/firewall) come first on
// PATH; the file-system root has no package files, so the agent opens fw4
// itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class Installation {
 public:
  Installation() {
    const std::string fakes = std::string(KV_FIXTURES_DIR) + "/firewall/";
    kvtest::writeText(bin + "/nft", kvtest::readText(fakes + "nft"), 0755);
    for (const char* name : {"iptables", "ip6tables"}) {
      kvtest::writeText(bin + "/" + name, kvtest::readText(fakes + "iptables"), 0755);
    }
    std::filesystem::create_directories(root);
    provider = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_FAKE_fake_provider, "--port", std::to_string(providerPort)});
    // Blocks until the provider prints "listening", so an agent's activate call does not race its
    // start.
    kvtest::waitFor([&] { return provider->output().find("listening") != std::string::npos; });
  }
  ~Installation() {
    // Any fake core still running with this rig's command line is killed, so a failed assertion
    // cannot leave a core holding the API port after the test.
    for (pid_t pid : kvtest::processesWithArgs(coreArgs())) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<kvtest::Child> start(const std::vector<std::string>& extra = {}) const {
    const char* path = std::getenv("PATH");
    // The extra options are appended after these fixed ones, for example {"-service-cmd", script}.
    std::vector<std::string> args = {KV_AGENT_DEV_BIN,  "-listen",     "127.0.0.1:" + std::to_string(port),
                                     "-data",           data,          "-mihomo",
                                     KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<kvtest::Child>(
        args, std::map<std::string, std::string>{{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                                 {"KV_DEV_FS_ROOT", root},
                                                 {"KV_DEV_SCHEME", "http"},
                                                 {"KV_DEV_MAIN_HOST", "127.0.0.1:" + std::to_string(providerPort)}});
    // Returns once /api/status answers 200 or the agent has already exited; callers find out which
    // from the returned Child.
    kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200 || !agent->running(); });
    return agent;
  }
  bool coreRunning() const {
    auto s = kv::parseJSON(kvtest::http(port, "GET", "/api/status").body);
    // False when the status body does not parse (agent not answering) as well as when core_running
    // is missing or not true.
    return s && (*s)["core_running"] == true;
  }
  std::vector<std::string> coreArgs() const {
    // Must match the agent's core command line exactly, because processesWithArgs finds cores by
    // it.
    return {KV_FAKE_fake_core, "-d", data + "/core", "-f", data + "/config.yaml"};
  }
  std::string file(const std::string& name) const { return kvtest::readText(bin + "/" + name); }

  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string root = dir.file("root");
  std::string data = dir.file("data");
  int providerPort = kvtest::freePort(), port = kvtest::freePort(), api = kvtest::freePort();
  std::unique_ptr<kvtest::Child> provider;
};

// Counts newline bytes, so "" gives 0 and a final line with no trailing newline is not counted.
size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Shutdown, SignalStopsTheCoreAndClosesTheFirewall) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    // A fresh installation per signal, so ports, data and rule files from the SIGTERM pass never
    // reach the SIGINT pass.
    Installation rig;
    auto agent = rig.start();
    ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/activate", R"({"code":"482915"})").status, 200) << agent->output();
    ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s)) << agent->output();
    const auto cores = kvtest::processesWithArgs(rig.coreArgs());
    ASSERT_EQ(cores.size(), 1u);
    // Activation leaves three lines in each rule file; all of them must be gone after the stop.
    ASSERT_EQ(lineCount(rig.file("nft.rules")), 3u) << rig.file("calls");
    ASSERT_EQ(lineCount(rig.file("iptables.rules")), 3u) << rig.file("calls");
    ASSERT_EQ(lineCount(rig.file("ip6tables.rules")), 3u) << rig.file("calls");

    agent->kill(signal);
    EXPECT_EQ(agent->wait(), 0) << agent->output();
    // The pid is taken before the signal, and the next line also checks that no other core with
    // the same command line remains.
    EXPECT_TRUE(kvtest::processEnded(cores[0])) << "the core outlived the agent's stop";
    EXPECT_TRUE(kvtest::processesWithArgs(rig.coreArgs()).empty());
    EXPECT_EQ(rig.file("nft.rules"), "");
    EXPECT_EQ(rig.file("iptables.rules"), "");
    EXPECT_EQ(rig.file("ip6tables.rules"), "");
    const std::string calls = rig.file("calls");
    for (const char* removal : {"nft|delete|rule|inet|fw4|forward|handle|", "nft|delete|rule|inet|fw4|input|handle|",
                                "iptables|-D|FORWARD|-i|kv-tun|-j|ACCEPT", "ip6tables|-D|INPUT|-i|kv-tun|-j|ACCEPT"}) {
      EXPECT_NE(calls.find(removal), std::string::npos) << removal << "\n" << calls;
    }
    EXPECT_NE(agent->output().find(std::string("received ") + name + ", stopping"), std::string::npos)
        << agent->output();
  }
}

// A core of service mode belongs to its init script: the agent's end runs
// no "stop" and no firewall command.
TEST(Shutdown, ServiceModeLeavesTheCoreToItsScript) {
  Installation rig;
  const std::string script = rig.dir.file("core.init");
  kvtest::writeScript(rig.dir.path(), "core.init", "echo \"$*\" >> " + rig.dir.file("script.log") + "\n");
  auto agent = rig.start({"-service-cmd", script});
  ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/activate", R"({"code":"482915"})").status, 200) << agent->output();
  agent->kill(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->output();
  // Only the activation's "restart" reaches the script; the stop adds nothing.
  EXPECT_EQ(kvtest::readText(rig.dir.file("script.log")), "restart\n");
  // An empty calls record means no firewall command ran at all in service mode, activation
  // included.
  EXPECT_EQ(rig.file("calls"), "");
}

}  // namespace
