// Faults a router meets, against the built dev program: the agent killed
// and started again with its core running, a core left behind by an older
// agent, and a flash with no space left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/json_util.h"
#include "core/process.h"
#include "support/test_support.h"

namespace {

using kvtest::Child;
using namespace std::chrono_literals;

kv::Json json(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

// A scratch installation: recording firewall tools first on PATH, the fake
// provisioning service, the fake core as the core program.
class Rig {
 public:
  Rig() {
    for (const char* tool : {"nft", "iptables", "ip6tables"}) kvtest::writeScript(bin, tool, "exit 0\n");
    provider = std::make_unique<Child>(
        std::vector<std::string>{KV_FAKE_fake_provider, "--port", std::to_string(providerPort)});
    kvtest::waitFor([&] { return provider->output().find("listening") != std::string::npos; });
  }
  ~Rig() {
    for (pid_t pid : kvtest::processesWithArgs(coreArgs())) ::kill(pid, SIGKILL);
  }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
            {"KV_DEV_SCHEME", "http"},
            {"KV_DEV_MAIN_HOST", "127.0.0.1:" + std::to_string(providerPort)},
            {"KV_DEV_MIRROR_HOST", "127.0.0.1"},
            {"KV_DEV_MIRROR_PORT", std::to_string(providerPort)}};
  }
  std::vector<std::string> agentArgs(const std::string& core = KV_FAKE_fake_core) const {
    return {KV_AGENT_DEV_BIN,
            "-listen",
            "127.0.0.1:" + std::to_string(port),
            "-data",
            data,
            "-mihomo",
            core,
            "-mihomo-api",
            "127.0.0.1:" + std::to_string(api)};
  }
  // The command line the agent gives its core.
  std::vector<std::string> coreArgs() const { return {KV_FAKE_fake_core, "-d", data, "-f", data + "/config.yaml"}; }

  std::unique_ptr<Child> startAgent(std::vector<std::string> prefix = {},
                                    const std::string& core = KV_FAKE_fake_core) const {
    auto args = agentArgs(core);
    prefix.insert(prefix.end(), args.begin(), args.end());
    auto agent = std::make_unique<Child>(prefix, env(), dir.path());
    kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200 || !agent->running(); });
    return agent;
  }
  kv::Json status() const { return json(kvtest::http(port, "GET", "/api/status")); }
  bool coreRunning() const { return status()["core_running"] == true; }

  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string data = dir.file("data");
  int providerPort = kvtest::freePort(), port = kvtest::freePort(), api = kvtest::freePort();
  std::unique_ptr<Child> provider;
};

// The only core running on the rig's profile, and its parent; -1 when there
// is not exactly one.
pid_t onlyCore(const Rig& rig) {
  auto cores = kvtest::processesWithArgs(rig.coreArgs());
  return cores.size() == 1 ? cores[0] : -1;
}

TEST(Respawn, KilledAgentLeavesNoCoreAndTheNextRunsExactlyOne) {
  Rig rig;
  auto first = rig.startAgent();
  ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/activate", R"({"code":"482915"})").status, 200) << first->output();
  ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s)) << first->output();
  const pid_t firstCore = onlyCore(rig);
  ASSERT_GT(firstCore, 0);
  EXPECT_EQ(kvtest::parentPid(firstCore), first->pid());

  // SIGKILL: no cleanup of any kind runs in the agent. Its core ends with it.
  first->kill(SIGKILL);
  first->wait();
  EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::processEnded(firstCore); })) << "the core outlived its agent";

  // The respawned agent starts its core (paired, enabled, profile present)
  // and it is the only one.
  auto second = rig.startAgent();
  ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s)) << second->output();
  EXPECT_TRUE(kvtest::waitFor([&] {
    pid_t core = onlyCore(rig);
    return core > 0 && kvtest::parentPid(core) == second->pid();
  })) << kvtest::processesWithArgs(rig.coreArgs()).size()
      << " cores";
}

// A core left running by an agent without the tie (an older version being
// replaced by a self-update, say) holds the controller and proxy ports; the
// new agent stops it before starting its own.
TEST(Respawn, CoreLeftByAnOlderAgentIsStopped) {
  Rig rig;
  {
    auto first = rig.startAgent();
    ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/activate", R"({"code":"482915"})").status, 200);
    ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s));
    ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/toggle", R"({"enabled":false})").status, 200);
    ASSERT_TRUE(kvtest::waitFor([&] { return !rig.coreRunning(); }));
    first->kill(SIGKILL);
    first->wait();
  }
  // The leftover: the core's exact command line, adopted by init.
  const pid_t leftover = kvtest::startOrphan(rig.coreArgs());
  ASSERT_GT(leftover, 0);
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(rig.api, "GET", "/version").status != 0; }));
  // Switched on again, as the old agent had it.
  std::string state = kvtest::readText(rig.data + "/state.json");
  state.replace(state.find("\"enabled\": false"), 16, "\"enabled\": true");
  kvtest::writeText(rig.data + "/state.json", state, 0600);

  auto agent = rig.startAgent();
  ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s)) << agent->output();
  EXPECT_TRUE(kvtest::processEnded(leftover));
  pid_t core = onlyCore(rig);
  EXPECT_GT(core, 0);
  EXPECT_EQ(kvtest::parentPid(core), agent->pid());
  auto logs = json(kvtest::http(rig.port, "GET", "/api/diagnostics"))["logs"];
  bool noted = false;
  for (const auto& line : logs) {
    noted =
        noted || line.get<std::string>().ends_with("] leftover mihomo stopped (pid " + std::to_string(leftover) + ")");
  }
  EXPECT_TRUE(noted) << logs.dump();
}

// Names in a folder.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Writes to path until the file system is full; false when it never fills.
bool fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string chunk(4096, 'f');
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) full = ::write(fd, chunk.data(), chunk.size()) < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// The data folder on a 64 KiB tmpfs of the agent's own (a mount namespace),
// filled to the last byte: a settings change and a profile write fail
// cleanly, the old files stay whole, and no ".tmp" file holds on to space.
TEST(FullFlash, OldFilesStayWholeAndNoTemporaryIsLeft) {
  auto unshare = kv::proc::lookPath("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  Rig rig;
  std::filesystem::create_directories(rig.data);
  const std::vector<std::string> inOwnFlash = {
      *unshare,  "--mount", "--map-root-user",
      "/bin/sh", "-c",      "mount -t tmpfs -o size=64k kvflash \"$0\" || exit 97; exec \"$@\"",
      rig.data};
  auto probe = kvtest::run(
      {*unshare, "--mount", "--map-root-user", "/bin/sh", "-c", "mount -t tmpfs -o size=64k kvflash \"$0\"", rig.data});
  if (probe.first != 0) GTEST_SKIP() << "mount namespaces are not available here: " << probe.second;

  auto agent = rig.startAgent(inOwnFlash, rig.dir.file("no-core"));
  ASSERT_TRUE(agent->running()) << agent->output();
  // The folder as the agent sees it, inside its namespace.
  const std::string flash = "/proc/" + std::to_string(agent->pid()) + "/root" + rig.data;
  auto post = [&](const std::string& path, const std::string& body) {
    return kvtest::http(rig.port, "POST", path, body);
  };

  ASSERT_EQ(post("/api/activate", R"({"code":"482915"})").status, 200) << agent->output();
  ASSERT_EQ(post("/api/toggle", R"({"enabled":false})").status, 200);  // no core to start on a refresh
  // A refresh writes only a profile that differs from the one in place: the
  // mode is part of it.
  ASSERT_EQ(post("/api/mode", R"({"mode":"global"})").status, 200);
  auto first = post("/api/subscription/update", "");  // now with a ".bak"
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string state = kvtest::readText(flash + "/state.json");
  const std::string profile = kvtest::readText(flash + "/config.yaml");
  const std::string backup = kvtest::readText(flash + "/config.yaml.bak");
  ASSERT_NE(state.find("\"auto_update_os\": true"), std::string::npos) << state;
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(backup.empty());
  ASSERT_TRUE(kvtest::exists(rig.data) && !kvtest::exists(rig.data + "/state.json"));  // really on the tmpfs

  ASSERT_TRUE(fillUp(flash + "/filler"));

  // A settings change: the reply does not report the failed save (the
  // setting holds in memory), the file keeps its last whole version.
  EXPECT_EQ(post("/api/ota/auto", R"({"enabled":false})").status, 200);
  EXPECT_EQ(rig.status()["auto_update_os"], false);
  EXPECT_EQ(kvtest::readText(flash + "/state.json"), state);

  // A profile write: refused with the reason, the profile and its backup
  // whole. (The mode's own save fails first; the mode holds in memory.)
  (void)post("/api/mode", R"({"mode":"smart"})");
  auto refresh = post("/api/subscription/update", "");
  EXPECT_EQ(refresh.status, 502);
  EXPECT_NE(json(refresh)["error"].get<std::string>().find("no space left on device"), std::string::npos)
      << refresh.body;
  EXPECT_EQ(kvtest::readText(flash + "/config.yaml"), profile);
  EXPECT_EQ(kvtest::readText(flash + "/config.yaml.bak"), backup);

  EXPECT_EQ(listing(flash), (std::set<std::string>{"config.yaml", "config.yaml.bak", "filler", "state.json"}));

  // Space again: the next save writes the whole record, and a link planted
  // at the temporary name is replaced, not followed.
  std::filesystem::remove(flash + "/filler");
  const std::string victim = rig.dir.file("victim");
  kvtest::writeText(victim, "not the agent's", 0644);
  std::error_code ec;
  std::filesystem::remove(flash + "/state.json.tmp", ec);
  std::filesystem::create_symlink(victim, flash + "/state.json.tmp", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(post("/api/ota/auto", R"({"enabled":false})").status, 200);
  EXPECT_NE(kvtest::readText(flash + "/state.json").find("\"auto_update_os\": false"), std::string::npos);
  EXPECT_EQ(kvtest::readText(victim), "not the agent's");
  auto again = post("/api/subscription/update", "");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(listing(flash), (std::set<std::string>{"config.yaml", "config.yaml.bak", "state.json"}));
}

}  // namespace
