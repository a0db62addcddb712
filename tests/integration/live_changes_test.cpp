// Changes applied in place, changes close together applied once, the kept
// download, the subscription's own figures and the live rate, through the
// API against the fake provider and the fake core.
#include <gtest/gtest.h>

#include <thread>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"
#include "unit/proxy/proxy_test_util.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;
using EnvGuard = kvproxytest::EnvGuard;

// Counts matches of what in text, restarting the search one byte past each match start, so
// overlapping matches count. For example, "aaa" with "aa" gives 2. An empty what matches at every
// position, giving text.size() + 1.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The fake core's records in a folder of the test: its starts and checks,
// its reloads in place, its arguments (with its pid).
struct CoreRecords {
  // Declared first so it is built before the guards below, whose paths come from dir.file().
  kvtest::TempDir dir;
  // Each guard points one fake-core variable at a file in dir for the life of the records, so
  // every test reads only its own core's logs.
  EnvGuard runs{"FAKE_CORE_RUNS_FILE", dir.file("runs.log")};
  EnvGuard reloads{"FAKE_CORE_RELOADS_FILE", dir.file("reloads.log")};
  EnvGuard args{"FAKE_CORE_ARGS_FILE", dir.file("args.log")};
  EnvGuard requests{"FAKE_CORE_RECORD", dir.file("requests.log")};
  EnvGuard traffic{"FAKE_CORE_TRAFFIC_MS", std::string("20")};
  // A file the core has not written yet reads as "", so counts on it are 0 instead of a failed
  // read.
  std::string file(const char* name) const {
    return kvtest::exists(dir.file(name)) ? kvtest::readText(dir.file(name)) : "";
  }
  // Each start or check of the fake core leaves one "run " line, so a restart shows as a second
  // one.
  size_t starts() const { return count(file("runs.log"), "run "); }
  // Takes the text after "pid " up to the end of its line. For example, "pid 4242\n" gives "4242".
  // It returns "" when args.log has no pid yet.
  std::string pid() const {
    const std::string text = file("args.log");
    const size_t at = text.find("pid ");
    // With no newline after the pid, find gives npos and substr clamps the huge count to the rest
    // of the text.
    return at == std::string::npos ? "" : text.substr(at + 4, text.find('\n', at) - at - 4);
  }
};

// Activates the subscription on the fake provider, then waits until the agent reports the core
// running, so callers start from one live core.
void activate(Agent& a, const ProviderProcess& provider) {
  ASSERT_EQ(a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router"})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return a.mihomo->IsRunning(); }));
}

TEST(ChangesInPlace, ARuleChangeReloadsTheOneCoreWithoutANewProcess) {
  CoreRecords core;
  ProviderProcess provider;
  Agent a;
  activate(a, provider);
  // The pid before the change, compared afterwards to prove the same process took the new profile.
  const std::string pid = core.pid();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(core.starts(), 1u);

  // Adding a domain rule must be applied by one in-place reload of config.yaml, with no warning in
  // the reply.
  auto r = a.post("/api/rules", R"({"add":{"domain":"example.com","action":"direct"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("warning"), std::string::npos) << r.body;
  EXPECT_EQ(core.file("reloads.log"), "reload " + a.dataDir + "/config.yaml\n");
  EXPECT_EQ(core.starts(), 1u);
  EXPECT_EQ(core.pid(), pid);
  // Exactly one process carries the core's arguments, so no second core was left behind.
  EXPECT_EQ(kvtest::processesWithArgs(a.mihomo->coreArgs()).size(), 1u);
  EXPECT_NE(kvtest::readText(a.dataDir + "/config.yaml").find("DOMAIN-SUFFIX,example.com,DIRECT"), std::string::npos);
  // The reloaded core serves the new profile's controller at once.
  EXPECT_EQ(a.get("/api/proxies").status, 200);
}

// The refusing rule is put straight into the state. The adblock toggle then forces an apply of a
// profile carrying it.
TEST(ChangesInPlace, AReloadTheCoreRefusesFallsBackToARestart) {
  CoreRecords core;
  ProviderProcess provider;
  Agent a;
  activate(a, provider);
  // A profile the core refuses to reload (the fake core's marker), though
  // its check and a start take it: the agent restarts the core instead.
  a.state->update([](kv::StateData& s) { s.CustomRules = {{"FAKE_CORE_RELOAD_REFUSES.example", "direct"}}; });
  auto r = a.post("/api/rules", R"({"adblock":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A refused reload leaves no line in reloads.log. The second start shows the agent fell back to
  // a restart.
  EXPECT_EQ(core.file("reloads.log"), "");
  EXPECT_TRUE(kvtest::waitFor([&] { return core.starts() == 2u; }));
}

// A reload the core took but could not keep: one whose apply it logged as
// failed is restarted on the profile; one it died of within the watch puts
// the previous profile back, the core's words in the status.
TEST(ChangesInPlace, AReloadThatFailsLaterIsWatched) {
  // marker is embedded in a custom rule's domain to trigger the fake core's failure mode.
  // lastError is the status text expected once the core runs again; "" when the profile was simply
  // restarted.
  struct Case {
    const char* marker;
    bool restored;  // the previous profile is back
    const char* lastError;
  } cases[] = {
      {"FAKE_CORE_RELOAD_TUN_FAILS", false, ""},
      {"FAKE_CORE_RELOAD_DIES", true,
       "новая конфигурация не запустилась, возвращена прежняя: fake-core: fatal: the reloaded profile carries "
       "FAKE_CORE_RELOAD_DIES (exit status 1)"},
  };
  // Each case builds its own records, provider and agent, so log counts and starts begin from
  // zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    CoreRecords core;
    ProviderProcess provider;
    Agent a;
    activate(a, provider);
    a.state->update([&](kv::StateData& s) { s.CustomRules = {{std::string(c.marker) + ".example", "direct"}}; });
    auto r = a.post("/api/rules", R"({"adblock":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Both cases pass through exactly one accepted reload before the follow-up start.
    EXPECT_EQ(count(core.file("reloads.log"), "reload "), 1u);
    EXPECT_TRUE(kvtest::waitFor([&] { return core.starts() == 2u; })) << core.file("runs.log");
    const std::string profile = kvtest::readText(a.dataDir + "/config.yaml");
    // Restored means the marker rule and the adblock REJECT lines are both gone from config.yaml.
    // Otherwise both are still there.
    EXPECT_EQ(profile.find(c.marker) == std::string::npos, c.restored);
    EXPECT_EQ(profile.find(",REJECT") == std::string::npos, c.restored);
    // Polls the status until the error text matches and the core runs, because the watch acts
    // after the reply.
    EXPECT_TRUE(kvtest::waitFor([&] {
      auto status = kv::parseJSON(a.get("/api/status").body);
      return status && (*status)["last_error"] == c.lastError && (*status)["core_running"] == true;
    })) << a.get("/api/status").body;
  }
}

TEST(ChangesInPlace, ThreeChangesInASecondAreAppliedOnce) {
  CoreRecords core;
  ProviderProcess provider;
  Agent a;
  activate(a, provider);
  // The downloads made by activation, so only the extra ones from the three changes are counted.
  const size_t downloads = count(provider.requests(), "GET /s/demo/router");
  std::vector<std::thread> panels;
  std::vector<int> statuses(3);
  const char* bodies[] = {R"({"adblock":true})", R"({"add":{"domain":"a.example","action":"vpn"}})",
                          R"({"add":{"domain":"b.example","action":"direct"}})"};
  // Three threads post at 0, 300 and 600 ms. Each writes only its own slot in statuses, so no lock
  // is needed.
  for (int i = 0; i < 3; ++i) {
    panels.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 * i));
      statuses[i] = a.post("/api/rules", bodies[i]).status;
    });
  }
  for (auto& t : panels) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  // One reload and exactly one more download show the three changes were merged into a single
  // apply.
  EXPECT_EQ(count(core.file("reloads.log"), "reload "), 1u);
  EXPECT_EQ(count(provider.requests(), "GET /s/demo/router"), downloads + 1);
  const std::string profile = kvtest::readText(a.dataDir + "/config.yaml");
  // Each of the three changes must be in the one profile that was applied.
  for (const char* rule : {"a.example,🚀 KELVANOR VPN", "b.example,DIRECT", ",REJECT"}) {
    EXPECT_NE(profile.find(rule), std::string::npos) << rule;
  }
}

TEST(ChangesInPlace, AChangeWhileTheProviderIsDownIsAppliedFromTheKeptDownload) {
  CoreRecords core;
  // Held by pointer so the provider can be destroyed mid-test.
  auto provider = std::make_unique<ProviderProcess>();
  Agent a;
  activate(a, *provider);
  // Activation kept the raw download, equal to the served fixture and readable by the owner only.
  const std::string kept = kvtest::readText(a.dataDir + "/last-download.yaml");
  EXPECT_EQ(kept, kvtest::fixture("subscription/mihomo_profile.yaml"));
  EXPECT_EQ(kvtest::fileMode(a.dataDir + "/last-download.yaml"), 0600u);
  provider.reset();  // the provider is gone

  // With the provider gone, the change still succeeds from the kept download, with a warning that
  // the subscription was not refreshed.
  auto r = a.post("/api/devices/policy", R"({"ip":"192.168.1.50","policy":"direct"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = kv::parseJSON(r.body);
  ASSERT_TRUE(reply && reply->contains("warning")) << r.body;
  EXPECT_NE((*reply)["warning"].get<std::string>().find("не удалось обновить подписку"), std::string::npos);
  EXPECT_NE(kvtest::readText(a.dataDir + "/config.yaml").find("SRC-IP-CIDR,192.168.1.50/32,DIRECT"), std::string::npos);
  // The kept download is reused, not overwritten, and is applied by one reload.
  EXPECT_EQ(count(core.file("reloads.log"), "reload "), 1u);
  EXPECT_EQ(kvtest::readText(a.dataDir + "/last-download.yaml"), kept);
  // The subscription itself was not refreshed: the status says so.
  auto status = kv::parseJSON(a.get("/api/status").body);
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["last_refresh_ok"].get<bool>());
}

TEST(SubscriptionInfo, TheHeaderReachesTheStatusAndTheState) {
  kvtest::TempDir dir;
  const std::string info = dir.file("userinfo");
  // The fake provider sends the user-info header it reads from this file, so each case changes it
  // by rewriting the file.
  ProviderProcess provider({"--userinfo-file", info});
  Agent a;
  struct Case {
    const char* name;
    const char* header;  // nullptr: none sent
    const char* want;    // the status's sub_info, nullptr: absent
  };
  // The cases run in order on one agent. The garbage header drops every field and so leaves no
  // sub_info. The huge upload is dropped while download survives.
  const Case cases[] = {
      {"complete", "upload=1000; download=2000; total=100000000000; expire=1799999999",
       R"({"download":2000,"expire":1799999999,"total":100000000000,"upload":1000})"},
      {"partial", "total=5368709120", R"({"total":5368709120})"},
      {"garbage", "upload=abc; total=-1; expire=soon", nullptr},
      {"huge numbers", "upload=99999999999999999999; download=7", R"({"download":7})"},
      {"none sent", nullptr, nullptr},
  };
  // Only the first case activates; later ones refresh the subscription, which must replace or
  // clear the previous case's figures.
  bool activated = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file makes the provider send no header for the "none sent" case.
    if (c.header != nullptr) {
      kvtest::writeText(info, c.header);
    } else {
      ::unlink(info.c_str());
    }
    auto r = activated ? a.post("/api/subscription/update", "")
                       : a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router"})");
    activated = true;
    ASSERT_EQ(r.status, 200) << r.body;
    auto status = kv::parseJSON(a.get("/api/status").body);
    ASSERT_TRUE(status);
    auto saved = kv::LoadState(a.dataDir + "/state.json");
    ASSERT_TRUE(saved);
    // With no figures, neither the status nor the saved state may keep an earlier case's sub_info.
    if (c.want == nullptr) {
      EXPECT_FALSE(status->contains("sub_info")) << status->dump();
      EXPECT_FALSE((*saved)->Snapshot().SubInfo.has_value());
      continue;
    }
    // dump() prints keys in sorted order, so want lists them sorted whatever order the header
    // used.
    EXPECT_EQ((*status)["sub_info"].dump(), c.want);
    // The state reloaded from state.json must equal the live one, proving the figures were
    // persisted.
    EXPECT_EQ((*saved)->Snapshot().SubInfo, a.state->Snapshot().SubInfo);
    EXPECT_NE(kvtest::readText(a.dataDir + "/state.json").find("\"sub_info\""), std::string::npos);
  }
  // A reset forgets the account's figures and its kept download.
  kvtest::writeText(info, cases[0].header);
  ASSERT_EQ(a.post("/api/subscription/update", "").status, 200);
  ASSERT_TRUE(kvtest::exists(a.dataDir + "/last-download.yaml"));
  ASSERT_EQ(a.post("/api/reset", "").status, 200);
  EXPECT_FALSE(kv::parseJSON(a.get("/api/status").body)->contains("sub_info"));
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/last-download.yaml"));
  EXPECT_EQ(kvtest::readText(a.dataDir + "/state.json").find("sub_info"), std::string::npos);
}

TEST(LiveRate, IdlesWithoutAPanelAndServesTwoPanelsFromOneStream) {
  CoreRecords core;
  ProviderProcess provider;
  Agent a;
  activate(a, provider);
  // No panel has asked: no stream, no thread.
  EXPECT_FALSE(a.server->traffic().reading());
  EXPECT_EQ(count(core.file("requests.log"), "GET /traffic"), 0u);

  auto first = kv::parseJSON(a.get("/api/traffic").body);
  ASSERT_TRUE(first);
  // The first request only starts the stream, so its reply is zeros with no samples.
  EXPECT_EQ(first->dump(), R"({"down":0,"ok":true,"samples":[],"up":0})");
  kv::Json one, two;
  // Two panels alternate requests until both have at least three samples from the running stream.
  ASSERT_TRUE(kvtest::waitFor([&] {
    one = *kv::parseJSON(a.get("/api/traffic").body);
    two = *kv::parseJSON(a.get("/api/traffic").body);
    return one["samples"].size() >= 3 && two["samples"].size() >= 3;
  }));
  // One GET /traffic and one opened stream serve both panels.
  EXPECT_EQ(count(core.file("requests.log"), "GET /traffic"), 1u);
  EXPECT_EQ(a.server->traffic().streamsOpened(), 1u);
  // The fake core's lines: up 1000, 2000, ...; down twice that; oldest first.
  EXPECT_EQ(two["samples"][0]["up"], 1000);
  EXPECT_EQ(two["samples"][1]["down"], 4000);
  EXPECT_EQ(two["up"], two["samples"].back()["up"]);
  // The rate is read-only: POST gets 405.
  EXPECT_EQ(a.post("/api/traffic", "").status, 405);
}

TEST(CoreRestart, OnlyWhileTheVPNIsOn) {
  CoreRecords core;
  ProviderProcess provider;
  Agent a;
  // Without an active VPN there is no core to restart, hence 409.
  EXPECT_EQ(a.post("/api/core/restart", "").status, 409);
  activate(a, provider);
  const std::string pid = core.pid();
  auto r = a.post("/api/core/restart", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // A second start with a different pid proves a new process, and the args check below proves the
  // old one is gone.
  EXPECT_TRUE(kvtest::waitFor([&] { return core.starts() == 2u && core.pid() != pid; }));
  EXPECT_TRUE(kvtest::waitFor([&] { return a.mihomo->IsRunning(); }));
  EXPECT_EQ(kvtest::processesWithArgs(a.mihomo->coreArgs()).size(), 1u);
}

}  // namespace
