// Faults a router meets, against the built dev program: the agent killed
// and started again with its core running, a core left behind by an older
// agent, a flash with no space left, a power cut while a file is replaced,
// and hostile Wi-Fi settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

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
  std::vector<std::string> coreArgs() const {
    return {KV_FAKE_fake_core, "-d", data + "/core", "-f", data + "/config.yaml"};
  }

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

// The command-line prefix that runs a program with the folder `data` on a
// 64 KiB tmpfs of its own (in a mount namespace of its own); empty, with the
// reason in `why`, where such namespaces are not available.
std::vector<std::string> inOwnFlash(const std::string& data, std::string& why) {
  auto unshare = kv::proc::lookPath("unshare");
  if (!unshare) {
    why = "unshare (util-linux) is not installed";
    return {};
  }
  std::filesystem::create_directories(data);
  auto probe = kvtest::run(
      {*unshare, "--mount", "--map-root-user", "/bin/sh", "-c", "mount -t tmpfs -o size=64k kvflash \"$0\"", data});
  if (probe.first != 0) {
    why = "mount namespaces are not available here: " + probe.second;
    return {};
  }
  return {*unshare,  "--mount", "--map-root-user",
          "/bin/sh", "-c",      "mount -t tmpfs -o size=64k kvflash \"$0\" || exit 97; exec \"$@\"",
          data};
}

// The data folder on a 64 KiB tmpfs of the agent's own (a mount namespace),
// filled to the last byte: a settings change and a profile write fail
// cleanly, the old files stay whole, and no ".tmp" file holds on to space.
TEST(FullFlash, OldFilesStayWholeAndNoTemporaryIsLeft) {
  Rig rig;
  std::string why;
  const std::vector<std::string> ownFlash = inOwnFlash(rig.data, why);
  if (ownFlash.empty()) FAIL() << why;

  auto agent = rig.startAgent(ownFlash, rig.dir.file("no-core"));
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

  // A settings change: the reply reports the failed save (the setting holds
  // in memory), the file keeps its last whole version.
  auto unsaved = post("/api/ota/auto", R"({"enabled":false})");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_TRUE(json(unsaved)["error"].get<std::string>().starts_with("не удалось сохранить настройки: "))
      << unsaved.body;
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

  EXPECT_EQ(listing(flash), (std::set<std::string>{"config.yaml", "config.yaml.bak", "core", "filler",
                                                   "last-download.yaml", "state.json"}));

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
  EXPECT_EQ(listing(flash),
            (std::set<std::string>{"config.yaml", "config.yaml.bak", "core", "last-download.yaml", "state.json"}));
}

// Every handler that changes a setting, on a full flash: the reply is 500
// "не удалось сохранить настройки: ..." (a lost setting is no success), the
// change holds in memory and is acted on, state.json keeps its last whole
// version, and the next save that has room writes every change at once.
TEST(FullFlash, EverySettingThatCannotBeSavedIsA500) {
  Rig rig;
  std::string why;
  const std::vector<std::string> ownFlash = inOwnFlash(rig.data, why);
  if (ownFlash.empty()) FAIL() << why;
  auto agent = rig.startAgent(ownFlash);
  ASSERT_TRUE(agent->running()) << agent->output();
  const std::string flash = "/proc/" + std::to_string(agent->pid()) + "/root" + rig.data;
  auto post = [&](const std::string& path, const std::string& body) {
    return kvtest::http(rig.port, "POST", path, body);
  };
  ASSERT_EQ(post("/api/activate", R"({"code":"482915"})").status, 200) << agent->output();
  ASSERT_TRUE(kvtest::waitFor([&] { return rig.coreRunning(); }, 15s)) << agent->output();
  const std::string saved = kvtest::readText(flash + "/state.json");
  ASSERT_TRUE(fillUp(flash + "/filler"));

  const std::string vpn = "🚀 KELVANOR VPN";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::function<bool()> heldInMemory;
  } cases[] = {
      {"mode, sent to the running core all the same", "/api/mode", R"({"mode":"game"})",
       [&] { return rig.status()["mode"] == "game"; }},
      // The same subscription again: only state.json is written (with the mode
      // above, so not the bytes already there), and it cannot be.
      {"subscription refresh", "/api/subscription/update", "", nullptr},
      {"server choice", "/api/proxies/select", R"({"group":")" + vpn + R"(","name":"🇩🇪 Германия"})",
       [&] { return rig.status()["active_proxy"] == "🇩🇪 Германия"; }},
      // Seen in the file written afterwards: no reply shows a policy of a device not on the network.
      {"device policy", "/api/devices/policy", R"({"ip":"192.168.1.20","policy":"direct"})", nullptr},
      {"rules and ad-blocking", "/api/rules", R"({"adblock":true,"add":{"domain":"example.com","action":"vpn"}})",
       [&] {
         auto rules = json(kvtest::http(rig.port, "GET", "/api/rules"));
         return rules["adblock"] == true && rules["rules"].size() == 1;
       }},
      {"nightly update switch", "/api/ota/auto", R"({"enabled":false})",
       [&] { return rig.status()["auto_update_os"] == false; }},
      {"VPN switch", "/api/toggle", R"({"enabled":false})",
       [&] { return rig.status()["enabled"] == false && !rig.coreRunning(); }},
      {"reset", "/api/reset", "", [&] { return rig.status()["paired"] == false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string error = json(r).value("error", "");
    EXPECT_TRUE(error.starts_with("не удалось сохранить настройки: ")) << r.body;
    EXPECT_NE(error.find("no space left on device"), std::string::npos) << r.body;
    if (c.heldInMemory) {
      EXPECT_TRUE(c.heldInMemory());
    }
    EXPECT_EQ(kvtest::readText(flash + "/state.json"), saved);
  }
  EXPECT_EQ(listing(flash),
            (std::set<std::string>{"config.yaml", "core", "filler", "state.json"}));  // reset took the kept download
  EXPECT_NE(agent->output().find("save state: "), std::string::npos) << agent->output();

  // Room again: the next save writes the whole record, every change above in it.
  std::filesystem::remove(flash + "/filler");
  ASSERT_EQ(post("/api/ota/auto", R"({"enabled":false})").status, 200);
  auto file = kv::parseJSON(kvtest::readText(flash + "/state.json"));
  ASSERT_TRUE(file && file->is_object());
  EXPECT_EQ((*file)["mode"], "game");
  EXPECT_EQ((*file)["selected_proxy"], "");  // reset clears the choice
  EXPECT_EQ((*file)["device_policies"], kv::Json({{"192.168.1.20", "direct"}}));
  EXPECT_EQ((*file)["custom_rules"], kv::Json::array({{{"domain", "example.com"}, {"action", "vpn"}}}));
  EXPECT_EQ((*file)["adblock"], true);
  EXPECT_EQ((*file)["auto_update_os"], false);
  EXPECT_EQ((*file)["enabled"], false);
  EXPECT_EQ((*file)["sub_url"], "");
}

// A file is replaced by writing a temporary file, syncing it, and only then
// renaming it over the old one: renamed unsynced, a power cut can leave an
// empty state.json or profile behind. The order as the program runs it,
// under strace.
TEST(PowerCut, EveryReplacedFileIsSyncedBeforeItsRename) {
  auto strace = kv::proc::lookPath("strace");
  if (!strace) FAIL() << "strace is not installed (scripts/install-deps.sh test)";
  Rig rig;
  const std::string trace = rig.dir.file("trace.log");
  // LeakSanitizer cannot run under ptrace: in a sanitizer build the traced
  // programs (the agent, and the core whose check it asks) go without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noLeaks = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  auto agent = rig.startAgent({*strace, "-f", "-qq", "-y", "-s", "4096", "--seccomp-bpf", "-E", noLeaks, "-e",
                               "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace});
  ASSERT_TRUE(agent->running()) << agent->output();
  ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/activate", R"({"code":"482915"})").status, 200) << agent->output();
  const auto refreshed = kvtest::http(rig.port, "POST", "/api/subscription/update", "");  // the same profile
  ASSERT_EQ(refreshed.status, 200) << refreshed.body << agent->output();
  // A rule changes the profile: it is replaced, the previous one kept as ".bak".
  ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/rules", R"({"add":{"domain":"example.com","action":"vpn"}})").status,
            200);
  ASSERT_EQ(kvtest::http(rig.port, "POST", "/api/ota/auto", R"({"enabled":false})").status, 200);
  for (pid_t pid : kvtest::processesWithArgs(rig.agentArgs())) ::kill(pid, SIGKILL);
  agent->wait();

  // Lines as strace -f -y writes them (the pid padded to five columns):
  // "PID fsync(5</dir/state.json.tmp>) = 0"
  // and "PID rename("/dir/state.json.tmp", "/dir/state.json") = 0" (renameat
  // and renameat2 name a directory descriptor before each path).
  static const std::regex syncLine(R"re(^\d+ +f(?:data)?sync\(\d+<([^>]*)>)re");
  static const std::regex renameLine(R"re(^\d+ +rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)")re");
  std::set<std::string> synced;
  std::vector<std::string> replaced, unsynced;
  std::istringstream in(kvtest::readText(trace));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, syncLine)) {
      synced.insert(m[1]);
    } else if (std::regex_search(line, m, renameLine) && std::string(m[1]).starts_with(rig.data + "/")) {
      replaced.push_back(std::string(m[2]).substr(rig.data.size() + 1));
      // Synced bytes stay synced under their new name (a profile is staged,
      // checked by the core, then renamed into place).
      if (synced.erase(m[1]) == 0) {
        unsynced.push_back(m[1]);
      } else {
        synced.insert(m[2]);
      }
    }
  }
  EXPECT_EQ(unsynced, std::vector<std::string>{}) << "renamed without a sync before";
  const std::set<std::string> names(replaced.begin(), replaced.end());
  EXPECT_EQ(names, (std::set<std::string>{"config.yaml", "config.yaml.new", "config.yaml.bak", "last-download.yaml",
                                          "state.json"}))
      << kvtest::readText(trace);
}

// A Wi-Fi name or password with a control byte never reaches uci: its
// settings are lines, so a line break would add settings of its own, and a
// NUL would cut the value short where the program hands it over.
TEST(HostileWifi, ControlBytesNeverReachUci) {
  Rig rig;
  const std::string calls = rig.dir.file("uci-calls.log");
  kvtest::writeScript(rig.bin, "uci",
                      "printf '%s|' \"$@\" >> \"" + calls + "\"; echo >> \"" + calls +
                          "\"\n"
                          "[ \"$1\" = show ] && echo 'wireless.@wifi-iface[0]=wifi-iface'\nexit 0\n");
  kvtest::writeScript(rig.bin, "wifi", "exit 0\n");
  auto agent = rig.startAgent();
  ASSERT_TRUE(agent->running()) << agent->output();
  const std::string badName = "имя Wi-Fi содержит недопустимые символы";
  const std::string badKey = "пароль Wi-Fi содержит недопустимые символы";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"line break in the name", R"({"ssid":"Home\nkey=1","password":""})", badName},
      {"NUL in the name", R"({"ssid":"Home\u0000x","password":""})", badName},
      {"delete byte in the name", R"({"ssid":"Home\u007f","password":""})", badName},
      {"line break in the password", R"({"ssid":"Home","password":"12345678\nencryption=none"})", badKey},
      {"carriage return in the password", R"({"ssid":"Home","password":"12345678\rx"})", badKey},
      {"NUL in the password", R"({"ssid":"Home","password":"12345678\u0000tail"})", badKey},
      {"tab in the password", R"({"ssid":"Home","password":"1234\t5678"})", badKey},
      {"escape in the password", R"({"ssid":"Home","password":"12345678\u001b[0m"})", badKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kvtest::http(rig.port, "POST", "/api/wifi", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json(r)["error"], c.error) << r.body;
    EXPECT_FALSE(kvtest::exists(calls)) << kvtest::readText(calls);
  }
  // Printable text with blanks inside, and blanks trimmed at the ends, goes through.
  auto ok = kvtest::http(rig.port, "POST", "/api/wifi", R"({"ssid":"Home net","password":" correct horse \n"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(kvtest::readText(calls),
            "show|wireless|\n"
            "set|wireless.@wifi-iface[0].ssid=Home net|\n"
            "set|wireless.@wifi-iface[0].disabled=0|\n"
            "set|wireless.@wifi-iface[0].encryption=psk2|\n"
            "set|wireless.@wifi-iface[0].key=correct horse|\n"
            "commit|wireless|\n");
}

}  // namespace
