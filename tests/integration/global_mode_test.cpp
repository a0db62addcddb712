// "The whole home through the VPN" on the fake core, whose GLOBAL group
// starts on DIRECT as mihomo builds it: the main group is chosen there after
// the activation, after a mode change and after every start of the core.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"
#include "unit/proxy/proxy_test_util.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;

const std::string kMain = kv::kTargetGroup;

kv::Json body(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

// What the core itself says: its mode and the member GLOBAL uses.
std::string coreMode(const Agent& a) {
  auto mode = a.mihomo->GetMode();
  return mode ? *mode : "(" + mode.error().text + ")";
}
std::string globalNow(const Agent& a) {
  auto resp = a.mihomo->doAPI("GET", "/proxies", std::nullopt);
  if (!resp || resp->status != 200) return "(no answer)";
  auto doc = kv::parseJSON(resp->body);
  return doc ? (*doc)["proxies"]["GLOBAL"].value("now", "") : "(no JSON)";
}
void putGlobalOnDirect(const Agent& a) {
  auto resp = a.mihomo->doAPI("PUT", "/proxies/GLOBAL", std::string(R"({"name":"DIRECT"})"));
  ASSERT_TRUE(resp && resp->status == 204);
}

TEST(GlobalMode, GoesThroughTheMainGroupAfterActivationModeChangeAndEveryStart) {
  ProviderProcess provider;
  Agent a;
  kvtest::TempDir tmp;
  kvproxytest::EnvGuard argsFile{"FAKE_CORE_ARGS_FILE", tmp.file("args")};
  auto r = a.post("/api/activate", R"({"code":"482915","mode":"global"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["warning"], "");
  // The reply waited for the core's answer: it runs global mode through the main group.
  EXPECT_EQ(coreMode(a), "global");
  EXPECT_EQ(globalNow(a), kMain);

  // A mode change there and back.
  ASSERT_EQ(a.post("/api/mode", R"({"mode":"smart"})").status, 200);
  EXPECT_EQ(coreMode(a), "rule");
  putGlobalOnDirect(a);
  ASSERT_EQ(a.post("/api/mode", R"({"mode":"global"})").status, 200);
  EXPECT_EQ(coreMode(a), "global");
  EXPECT_EQ(globalNow(a), kMain);

  // A start by the switch: the new core begins on DIRECT again.
  ASSERT_EQ(a.post("/api/toggle", "{}").status, 200);
  ASSERT_EQ(a.post("/api/toggle", R"({"enabled":true})").status, 200);
  EXPECT_TRUE(kvtest::waitFor([&] { return globalNow(a) == kMain; })) << globalNow(a);

  // A restart of a core that stopped by itself.
  const std::string pid = kvtest::readText(tmp.file("args"));
  const size_t at = pid.rfind("pid ");
  ASSERT_NE(at, std::string::npos) << pid;
  kvproxytest::signalProcess(static_cast<pid_t>(std::stol(pid.substr(at + 4))), SIGKILL);
  EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::readText(tmp.file("args")) != pid; }));
  EXPECT_TRUE(kvtest::waitFor([&] { return globalNow(a) == kMain; })) << globalNow(a);
  EXPECT_EQ(coreMode(a), "global");
  EXPECT_EQ(a.state->Snapshot().LastError, "");
}

// The profile on disk holds the mode of its last download; a mode changed
// since is the one the core runs after its next start.
TEST(GlobalMode, ACoreStartedOnAnOlderProfileTakesTheSavedMode) {
  ProviderProcess provider;
  Agent a;
  ASSERT_EQ(a.post("/api/activate", R"({"code":"482915","mode":"smart"})").status, 200);
  ASSERT_EQ(a.post("/api/toggle", "{}").status, 200);
  ASSERT_EQ(a.post("/api/mode", R"({"mode":"global"})").status, 200);  // the core is stopped: saved only
  ASSERT_EQ(a.post("/api/toggle", R"({"enabled":true})").status, 200);
  EXPECT_TRUE(kvtest::waitFor([&] { return globalNow(a) == kMain; })) << globalNow(a);
  EXPECT_EQ(coreMode(a), "global");
}

// A core that answers the change with 204 and keeps its mode.
TEST(GlobalMode, ACoreThatKeepsItsModeIsReported) {
  ProviderProcess provider;
  kvproxytest::EnvGuard ignores{"FAKE_CORE_IGNORES_MODE", "1"};
  Agent a;
  auto act = a.post("/api/activate", R"({"code":"482915","mode":"smart"})");
  ASSERT_EQ(act.status, 200) << act.body;
  ASSERT_TRUE(kvtest::waitFor([&] { return a.mihomo->IsRunning(); }));
  auto r = a.post("/api/mode", R"({"mode":"global"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body(r)["error"], "ядро не перешло в режим global: после переключения оно сообщает режим «rule»");
  EXPECT_EQ(a.state->Snapshot().Mode.value, "global");  // saved all the same
}

// A profile with a GLOBAL group of its own: the main group is chosen there
// when it is a member; otherwise activation says why the mode cannot work.
TEST(GlobalMode, AProfilesOwnGlobalGroup) {
  struct Case {
    const char* name;
    std::string members;
    std::string wantWarning;
    std::string wantNow;
  };
  const Case cases[] = {
      {"holds the main group", "      - DIRECT\n      - \"" + kMain + "\"\n", "", kMain},
      {"lacks the main group", "      - DIRECT\n      - \"🇳🇱 Нидерланды\"\n",
       "в группе GLOBAL конфига нет группы «" + kMain + "»: в режиме «Весь трафик» дом шёл бы мимо VPN", "DIRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir fixtures;
    std::string profile = kvtest::fixture("subscription/mihomo_profile.yaml");
    const size_t groups = profile.find("proxy-groups:\n");
    ASSERT_NE(groups, std::string::npos);
    profile.insert(groups + 14, "  - name: GLOBAL\n    type: select\n    proxies:\n" + c.members);
    kvtest::writeText(fixtures.file("mihomo_profile.yaml"), profile);
    kvtest::writeText(fixtures.file("sing-box_profile.json"), kvtest::fixture("subscription/sing-box_profile.json"));
    ProviderProcess provider({"--fixtures", fixtures.path()});
    Agent a;
    auto r = a.post("/api/activate", R"({"code":"482915","mode":"global"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["warning"], c.wantWarning);
    EXPECT_EQ(globalNow(a), c.wantNow);
    EXPECT_EQ(a.state->Snapshot().LastError, c.wantWarning);
  }
}

}  // namespace
