// POST /api/healthcheck against the fake provider, IP-check service and core,
// each item seen healthy and broken, and the report for support.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"
#include "proxy/tun_firewall.h"
#include "unit/proxy/proxy_test_util.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;
using EnvGuard = kvproxytest::EnvGuard;
using Verdicts = std::map<std::string, std::string>;  // id -> "status" or "status/action"

const char* kDirectIP = "203.0.113.7";  // what the IP-check service sees directly
// The scenario "the traffic leaves past the VPN" passes kDirectIP as the exit instead. The core
// then reports the same address the IP-check service sees directly, and vpn_ip turns to fault.
const char* kExitIP = "198.51.100.20";  // the VPN's exit, as the fake core answers on its proxy port

// The router's system files: a TUN device that is up, the package's fw4
// includes, roomy memory.
struct RouterRoot {
  kvtest::TempDir dir;
  std::string root = dir.file("root");
  RouterRoot() {
    // The low bit is IFF_UP. The scenario that writes 0x1090 clears only that bit, and the tun
    // item becomes fault/restart_core.
    kvtest::writeText(root + "/sys/class/net/kv-tun/flags", "0x1091\n");
    for (const char* chain : {"input", "forward"}) kvtest::writeText(root + kv::fw4IncludeFile(chain), "# accepts\n");
    // Here 122880 of 245760 kB is available and memory is ok. The broken scenario leaves 4096 of
    // 65536 kB, and memory turns to fault.
    kvtest::writeText(root + "/proc/meminfo", "MemTotal: 245760 kB\nMemFree: 40960 kB\nMemAvailable: 122880 kB\n");
  }
};

// A running, healthy agent; each scenario breaks something before the check.
struct Rig {
  RouterRoot sys;
  kvtest::FsRootGuard rootGuard{sys.root};
  kvtest::TempDir fixtures;
  int proxyPort = kvtest::freePort();
  httplib::Server ipcheck;
  std::thread ipcheckThread;
  // Copied before the constructor rewrites ipCheckHost in the shared endpoints; the destructor
  // writes it back so later tests see the original hosts.
  kv::Endpoints saved = kv::endpoints();
  // Kept as a member, so FAKE_CORE_EXIT_IP stays set for the rig's whole life.
  std::unique_ptr<EnvGuard> exitIP;
  std::unique_ptr<ProviderProcess> provider;
  std::unique_ptr<Agent> agent;

  // While set, the IP-check service takes requests and never answers them.
  std::mutex hangMu;
  std::condition_variable hangCv;
  bool hanging = false;
  // Clearing the flag wakes every handler blocked in the wait below, and each then sends its
  // answer.
  void hang(bool on) {
    {
      std::lock_guard lock(hangMu);
      hanging = on;
    }
    hangCv.notify_all();
  }

  explicit Rig(const std::string& coreExitIP = kExitIP, std::map<std::string, std::string> coreEnv = {}) {
    ipcheck.Get("/json/", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(hangMu);
        hangCv.wait(lock, [&] { return !hanging; });
      }
      res.set_content(std::string(R"({"status":"success","query":")") + kDirectIP + "\"}", "application/json");
    });
    const int port = ipcheck.bind_to_any_port("127.0.0.1");
    ipcheckThread = std::thread([this] { ipcheck.listen_after_bind(); });
    kv::endpoints().ipCheckHost = "127.0.0.1:" + std::to_string(port);
    std::string profile = kvtest::fixture("subscription/mihomo_profile.yaml");
    // The 16 characters of "mixed-port: 7890" become the free proxyPort. For example, proxyPort
    // 40123 gives "mixed-port: 40123", so the fake core's proxy listens where nothing else does.
    profile.replace(profile.find("mixed-port: 7890"), 16, "mixed-port: " + std::to_string(proxyPort));
    kvtest::writeText(fixtures.file("mihomo_profile.yaml"), profile);
    kvtest::writeText(fixtures.file("sing-box_profile.json"), kvtest::fixture("subscription/sing-box_profile.json"));
    exitIP = std::make_unique<EnvGuard>("FAKE_CORE_EXIT_IP", coreExitIP);
    // These guards live only until the constructor returns. They are set while the provider, the
    // agent and the core started by activation come up, then restored.
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& [k, v] : coreEnv) env.push_back(std::make_unique<EnvGuard>(k, v));
    provider = std::make_unique<ProviderProcess>(std::vector<std::string>{"--fixtures", fixtures.path()});
    agent = std::make_unique<Agent>();
    auto r = agent->post("/api/activate", R"({"sub_url":")" + provider->base() + R"(/s/demo/router"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(kvtest::waitFor([&] { return agent->mihomo->CoreRunning(); }));
    // With extra core settings such as FAKE_CORE_REFUSE, the rig waits only for the core process,
    // not for IsRunning.
    if (coreEnv.empty()) {
      EXPECT_TRUE(kvtest::waitFor([&] { return agent->mihomo->IsRunning(); }));
    }
  }
  // Order matters here. Hung handlers are released first so ipcheck.stop and the join cannot
  // block. The agent goes before the provider, and endpoints are restored before the IP-check
  // server stops.
  ~Rig() {
    hang(false);
    agent.reset();
    provider.reset();
    kv::endpoints() = saved;
    ipcheck.stop();
    ipcheckThread.join();
  }

  // Posts with an empty body and returns a null Json if the reply is not JSON. The optional report
  // receives the reply's report text.
  kv::Json check(std::string* report = nullptr) {
    auto r = agent->post("/api/healthcheck", "");
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = kv::parseJSON(r.body);
    if (!doc) return kv::Json();
    if (report != nullptr) *report = (*doc)["report"].get<std::string>();
    return *doc;
  }
};

// Maps each item id to its status, adding "/action" when present:
// {"status":"fault","action":"restart_core"} gives "fault/restart_core". Every item must also
// carry non-empty text.
Verdicts verdicts(const kv::Json& reply) {
  Verdicts out;
  for (const auto& i : reply["items"]) {
    std::string v = i["status"].get<std::string>();
    if (i.contains("action")) v += "/" + i["action"].get<std::string>();
    EXPECT_FALSE(i["text"].get<std::string>().empty()) << i.dump();
    out[i["id"].get<std::string>()] = v;
  }
  return out;
}

const Verdicts kHealthy = {{"internet", "ok"}, {"core", "ok"},    {"controller", "ok"}, {"tun", "ok"},
                           {"firewall", "ok"}, {"latency", "ok"}, {"vpn_ip", "ok"},     {"clock", "ok"},
                           {"ca", "ok"},       {"flash", "ok"},   {"memory", "ok"},     {"subscription", "ok"}};

TEST(HealthCheckAPI, EveryItemHealthyThenBroken) {
  struct Scenario {
    const char* name;
    std::string exitIP = kExitIP;
    std::map<std::string, std::string> coreEnv;
    std::function<void(Rig&)> breakIt;
    // Merged over kHealthy item by item before comparing.
    Verdicts want;  // the items that differ from kHealthy
  };
  const Scenario scenarios[] = {
      {"healthy", kExitIP, {}, [](Rig&) {}, {}},
      {"the core stopped with the VPN on",
       kExitIP,
       {},
       [](Rig& r) { ASSERT_TRUE(r.agent->mihomo->Stop()); },
       {{"core", "fault/restart_core"},
        {"controller", "fault/restart_core"},
        {"latency", "fault/restart_core"},
        {"vpn_ip", "fault/restart_core"}}},
      {"the controller refuses every request",
       kExitIP,
       {{"FAKE_CORE_REFUSE", "1"}},
       [](Rig&) {},
       {{"controller", "fault/restart_core"}, {"latency", "fault/restart_core"}}},
      {"the VPN switched off: nothing to restart",
       kExitIP,
       {},
       [](Rig& r) { ASSERT_EQ(r.agent->post("/api/toggle", R"({"enabled":false})").status, 200); },
       {{"core", "warning"},
        {"controller", "warning"},
        {"firewall", "ok"},
        {"latency", "warning"},
        {"vpn_ip", "warning"}}},
      {"the traffic leaves past the VPN", kDirectIP, {}, [](Rig&) {}, {{"vpn_ip", "fault/restart_core"}}},
      {"the router's own side broken",
       kExitIP,
       {},
       [](Rig& r) {
         r.provider.reset();  // the provider's host refuses connections
         std::filesystem::remove_all(r.sys.root + "/sys/class/net/kv-tun");
         std::filesystem::remove_all(r.sys.root + "/usr");  // no fw4 includes; nft and iptables fail
         kvtest::writeText(r.sys.root + "/proc/meminfo", "MemTotal: 65536 kB\nMemAvailable: 4096 kB\n");
         r.agent->server->clock = [] { return std::chrono::system_clock::from_time_t(946684800); };  // 2000
         r.agent->state->update([](kv::StateData& s) {
           s.SubInfo = kv::SubInfo{std::nullopt, std::nullopt, std::nullopt, 1000};
         });
       },
       {{"internet", "fault"},
        {"tun", "fault/restart_core"},
        {"firewall", "fault/restart_core"},
        {"memory", "fault"},
        {"clock", "fault"},
        {"subscription", "fault/refresh"}}},
      {"a TUN that is down, the firewall from nft, little left",
       kExitIP,
       {},
       [](Rig& r) {
         kvtest::writeText(r.sys.root + "/sys/class/net/kv-tun/flags", "0x1090\n");
         std::filesystem::remove_all(r.sys.root + "/usr");
         // This fake nft prints a rule accepting kv-tun with comment "kv". With the fw4 includes
         // removed, that output alone keeps firewall ok, unlike the scenario where nft fails and
         // firewall is a fault.
         kvtest::writeScript(r.agent->binDir, "nft",
                             "echo \"nft $*\" >> \"" + r.agent->binDir +
                                 "/firewall.log\"\necho 'iifname \"kv-tun\" accept comment \"kv\"'\n");
         r.agent->state->update([](kv::StateData& s) { s.SubInfo = kv::SubInfo{950, 10, 1000, std::nullopt}; });
       },
       {{"tun", "fault/restart_core"}, {"subscription", "warning/refresh"}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Each scenario gets a fresh rig, so one breakage never carries into the next.
    Rig rig(sc.exitIP, sc.coreEnv);
    sc.breakIt(rig);
    Verdicts want = kHealthy;
    for (const auto& [id, v] : sc.want) want[id] = v;
    const kv::Json reply = rig.check();
    // "ok" stays true even when items report faults: it describes the check's reply, not the
    // router's health.
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(verdicts(reply), want);
    // The map in verdicts would merge duplicate ids, so the count is checked against the twelve of
    // kHealthy.
    EXPECT_EQ(reply["items"].size(), kHealthy.size());
  }
}

TEST(HealthCheckAPI, TheReportNamesTheResultsAndHidesTheAccount) {
  Rig rig;
  // Both log lines hold account data, the provider's subscription path and the controller secret.
  // The report must drop both yet keep the rest of the line, "answered".
  rig.agent->mihomo->appendLog("GET " + rig.provider->base() + "/s/demo/router answered");
  rig.agent->mihomo->appendLog("secret " + rig.agent->state->Snapshot().MihomoSecret);
  std::string report;
  (void)rig.check(&report);
  EXPECT_NE(report.find("[ok] vpn_ip: "), std::string::npos) << report;
  EXPECT_NE(report.find(kExitIP), std::string::npos) << report;
  EXPECT_EQ(report.find(rig.agent->state->Snapshot().MihomoSecret), std::string::npos) << report;
  EXPECT_EQ(report.find("/s/demo/router"), std::string::npos) << report;
  EXPECT_NE(report.find("answered"), std::string::npos) << report;
  // The route answers only POST.
  EXPECT_EQ(rig.agent->get("/api/healthcheck").status, 405);
}

// A service that never answers holds only its own item: the reply comes by
// the deadline, that item saying it got no answer in time.
TEST(HealthCheckAPI, AProbeThatHangsIsAnsweredByTheDeadline) {
  Rig rig;
  // 1500 ms matches the "1.5 с" the vpn_ip text must name.
  rig.agent->server->healthDeadline = std::chrono::milliseconds(1500);
  rig.hang(true);
  const kv::Json reply = rig.check();
  // Released right after the reply, so the blocked handler can answer before the rig is torn down.
  rig.hang(false);
  Verdicts want = kHealthy;
  want["vpn_ip"] = "warning";
  EXPECT_EQ(verdicts(reply), want) << reply.dump();
  for (const auto& i : reply["items"]) {
    if (i["id"] != "vpn_ip") continue;
    EXPECT_EQ(i["text"].get<std::string>(), "Проверка внешнего IP: нет ответа вовремя, проверка не уложилась в 1.5 с");
  }
}

}  // namespace
