// The built dev program keeps its core up and its profile sound: a core that
// stops by itself comes back, a new profile the core refuses is not
// installed, and one the core cannot run on gives the previous one back.
// The fake provider serves profiles from a folder of the test's own, so a
// test can put the fake core's markers into them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

kv::Json json(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

// The agent on a scratch folder with the fake core, the fake provider over
// the test's fixture folder, and recording firewall tools first on PATH.
// The watch of a new profile is shortened: 3 s to stop, 2 s to answer.
class Heal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nft", "iptables"}) kvtest::writeScript(bin, tool, "exit 0\n");
    kvtest::writeText(fixtures + "/mihomo_profile.yaml", good);
    kvtest::writeText(fixtures + "/sing-box_profile.json", kvtest::fixture("subscription/sing-box_profile.json"));
    provider = std::make_unique<kvtest::Child>(std::vector<std::string>{
        KV_FAKE_fake_provider, "--port", std::to_string(providerPort), "--fixtures", fixtures});
    ASSERT_TRUE(kvtest::waitFor([&] { return provider->output().find("listening") != std::string::npos; }));
    const char* path = std::getenv("PATH");
    agent = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data", data,
                                 "-mihomo", KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api)},
        std::map<std::string, std::string>{{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"KV_DEV_SCHEME", "http"},
                                           {"KV_DEV_MAIN_HOST", "127.0.0.1:" + std::to_string(providerPort)},
                                           {"KV_DEV_NEW_PROFILE_DEATH_MS", "3000"},
                                           {"KV_DEV_NEW_PROFILE_ANSWER_MS", "2000"}},
        dir.path());
    ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
        << agent->output();
  }
  void TearDown() override {
    if (HasFailure() && agent) std::cerr << "agent output:\n" << agent->output() << "logs:\n" << logs().dump(1);
    agent.reset();
    for (pid_t pid : kvtest::processesWithArgs(coreArgs())) ::kill(pid, SIGKILL);
  }

  kvtest::HttpReply post(const std::string& path, const std::string& body = "") const {
    return kvtest::http(port, "POST", path, body);
  }
  kv::Json status() const { return json(kvtest::http(port, "GET", "/api/status")); }
  kv::Json logs() const { return json(kvtest::http(port, "GET", "/api/diagnostics"))["logs"]; }
  bool logged(const std::string& suffix) const {
    return kvtest::waitFor([&] {
      for (const auto& line : logs()) {
        if (line.is_string() && line.get<std::string>().ends_with(suffix)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> coreArgs() const {
    return {KV_FAKE_fake_core, "-d", data + "/core", "-f", data + "/config.yaml"};
  }
  // The one core on the profile, once its controller answers; -1 otherwise.
  pid_t runningCore() const {
    pid_t core = -1;
    kvtest::waitFor([&] {
      auto cores = kvtest::processesWithArgs(coreArgs());
      core = cores.size() == 1 && status()["core_running"] == true ? cores[0] : -1;
      return core > 0;
    });
    return core;
  }
  // The provider's profile from now on: the fixture with a marker of the fake core.
  void serveWith(const std::string& marker) const {
    kvtest::writeText(fixtures + "/mihomo_profile.yaml", good + "# " + marker + "\n");
  }
  std::string profile(const std::string& suffix = "") const { return kvtest::readText(data + "/config.yaml" + suffix); }

  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string data = dir.file("data");
  std::string fixtures = dir.file("fixtures");
  std::string good = kvtest::fixture("subscription/mihomo_profile.yaml");
  int providerPort = kvtest::freePort(), port = kvtest::freePort(), api = kvtest::freePort();
  std::unique_ptr<kvtest::Child> provider;
  std::unique_ptr<kvtest::Child> agent;
};

TEST_F(Heal, CoreKilledFromOutsideComesBack) {
  ASSERT_EQ(post("/api/activate", R"({"code":"482915"})").status, 200);
  ASSERT_GT(runningCore(), 0);
  // Started again by the switch: a start on the profile in place, not on a
  // new one whose core the watch would hold to account.
  ASSERT_EQ(post("/api/toggle", R"({"enabled":false})").status, 200);
  ASSERT_EQ(post("/api/toggle", R"({"enabled":true})").status, 200);
  const pid_t first = runningCore();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // One second later the agent starts it again.
  pid_t second = -1;
  ASSERT_TRUE(kvtest::waitFor([&] {
    second = runningCore();
    return second > 0 && second != first;
  }));
  EXPECT_EQ(kvtest::parentPid(second), agent->pid());
  EXPECT_TRUE(logged("] mihomo stopped: signal: killed"));
  EXPECT_TRUE(logged("] mihomo stopped by itself; restarted after 1s"));
  EXPECT_EQ(status()["last_error"], "");

  // The switch off stops it for good.
  ASSERT_EQ(post("/api/toggle", R"({"enabled":false})").status, 200);
  EXPECT_TRUE(kvtest::processesWithArgs(coreArgs()).empty());
}

TEST_F(Heal, ProfileTheCoreRefusesIsNotInstalled) {
  const std::string refused =
      "новая конфигурация отклонена ядром: fake-core: the profile carries \"FAKE_CORE_CHECK_REFUSES\"";
  // First activation: nothing to run on, the refusal is the warning.
  serveWith("FAKE_CORE_CHECK_REFUSES");
  auto act = post("/api/activate", R"({"code":"482915"})");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(json(act)["warning"], refused);
  EXPECT_FALSE(kvtest::exists(data + "/config.yaml"));
  EXPECT_FALSE(kvtest::exists(data + "/config.yaml.new"));
  EXPECT_EQ(status()["last_error"], refused);
  EXPECT_EQ(status()["paired"], true);

  // A profile that passes, then a refresh and a change of rules that bring a refused one.
  serveWith("good");
  ASSERT_EQ(post("/api/subscription/update").status, 200);
  const pid_t core = runningCore();
  ASSERT_GT(core, 0);
  EXPECT_EQ(status()["last_error"], "");
  const std::string installed = profile();
  serveWith("FAKE_CORE_CHECK_REFUSES");
  auto refresh = post("/api/subscription/update");
  EXPECT_EQ(refresh.status, 502);
  EXPECT_EQ(json(refresh)["error"], refused);
  EXPECT_EQ(status()["last_error"], refused);
  ASSERT_EQ(post("/api/toggle", R"({"enabled":true})").status, 200);  // clears last_error, restarts
  const pid_t restarted = runningCore();
  ASSERT_GT(restarted, 0);
  ASSERT_EQ(post("/api/rules", R"({"add":{"domain":"example.com","action":"vpn"}})").status, 200);
  EXPECT_EQ(status()["last_error"], refused);

  EXPECT_EQ(profile(), installed);
  EXPECT_FALSE(kvtest::exists(data + "/config.yaml.bak"));
  EXPECT_FALSE(kvtest::exists(data + "/config.yaml.new"));
  EXPECT_EQ(runningCore(), restarted);  // never restarted for a refused profile
  EXPECT_TRUE(logged("level=error msg=\"fake-core: the profile carries \\\"FAKE_CORE_CHECK_REFUSES\\\"\""));
  EXPECT_TRUE(logged("] mihomo refused the new profile: fake-core: the profile carries \"FAKE_CORE_CHECK_REFUSES\""));
}

// A core that cannot run on the new profile gets the previous one back: it
// dies at once, never answers (the refresh's 502 says so), or dies a second
// after the reply, which went once the controller answered (last_error,
// the status and the log say so later).
TEST_F(Heal, CoreThatFailsOnTheNewProfileGetsThePreviousBack) {
  const std::string back = "новая конфигурация не запустилась, возвращена прежняя: ";
  struct Case {
    const char* marker;
    int replyStatus;
    std::string text;
    std::string coreLine;
  } cases[] = {
      {"FAKE_CORE_DIES_AT_START", 502,
       back + "fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START (exit status 1)",
       "] fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START"},
      {"FAKE_CORE_NEVER_ANSWERS", 502, back + "контроллер ядра не ответил вовремя",
       "] fake-core: the profile carries FAKE_CORE_NEVER_ANSWERS: no controller"},
      {"FAKE_CORE_DIES_LATER", 200, back + "fake-core: fatal: the profile carries FAKE_CORE_DIES_LATER (exit status 1)",
       "] fake-core: fatal: the profile carries FAKE_CORE_DIES_LATER"},
  };
  ASSERT_EQ(post("/api/activate", R"({"code":"482915"})").status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    serveWith("a good profile, case " + std::to_string(&c - cases));
    ASSERT_EQ(post("/api/subscription/update").status, 200);
    ASSERT_GT(runningCore(), 0);
    const std::string previous = profile();

    serveWith(c.marker);
    auto refresh = post("/api/subscription/update");
    EXPECT_EQ(refresh.status, c.replyStatus) << refresh.body;
    if (c.replyStatus != 200) {
      EXPECT_EQ(json(refresh)["error"], c.text);
    }
    EXPECT_TRUE(kvtest::waitFor([&] { return status()["last_error"] == c.text; })) << status().dump();
    EXPECT_EQ(profile(), previous);
    EXPECT_EQ(profile(".bak"), previous);
    EXPECT_GT(runningCore(), 0);
    EXPECT_TRUE(logged(c.coreLine));
  }
  EXPECT_TRUE(
      logged("] mihomo failed on the new profile (its controller did not answer within 2s); the previous "
             "profile is back"));

  // An activation says the same in its warning.
  serveWith("FAKE_CORE_DIES_AT_START");
  const std::string previous = profile();
  auto act = post("/api/activate", R"({"code":"482915"})");
  ASSERT_EQ(act.status, 200);
  EXPECT_EQ(json(act)["warning"], cases[0].text);
  EXPECT_EQ(profile(), previous);
  EXPECT_GT(runningCore(), 0);
}

// A router with nothing to go back to reports the failure, as before.
TEST_F(Heal, FirstProfileThatDiesIsReported) {
  serveWith("FAKE_CORE_DIES_AT_START");
  auto act = post("/api/activate", R"({"code":"482915"})");
  ASSERT_EQ(act.status, 200);
  const std::string text =
      "новая конфигурация не запустилась: fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START (exit "
      "status 1)";
  EXPECT_EQ(json(act)["warning"], text);
  EXPECT_EQ(status()["last_error"], text);
  EXPECT_NE(profile().find("\n# FAKE_CORE_DIES_AT_START\n"), std::string::npos);  // the one there is
  EXPECT_TRUE(logged("; no previous profile to go back to"));
}

}  // namespace
