// The built program paired end to end: the dev build pointed at the fake
// provisioning service, with the fake core as its core program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

kv::Json json(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

TEST(ProgramActivation, PairsRunsTheCoreAndFollowsTheControls) {
  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  for (const char* tool : {"nft", "iptables", "ip6tables"}) {
    kvtest::writeScript(bin, tool, std::string("echo \"") + tool + " $*\" >> " + bin + "/firewall.log\nexit 1\n");
  }
  int providerPort = kvtest::freePort(), port = kvtest::freePort(), api = kvtest::freePort();
  kvtest::Child provider({KV_FAKE_fake_provider, "--port", std::to_string(providerPort)});
  ASSERT_TRUE(kvtest::waitFor([&] { return provider.output().find("listening") != std::string::npos; }));

  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env = {
      {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
      {"KV_DEV_SCHEME", "http"},
      {"KV_DEV_MAIN_HOST", "127.0.0.1:" + std::to_string(providerPort)},
      {"KV_DEV_MIRROR_HOST", "127.0.0.1"},
      {"KV_DEV_MIRROR_PORT", std::to_string(providerPort)},
  };
  std::string data = dir.file("data");
  kvtest::Child agent({KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data", data, "-mihomo",
                       KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api)},
                      env, dir.path());
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
      << agent.output();
  auto status = [&] { return json(kvtest::http(port, "GET", "/api/status")); };
  EXPECT_EQ(status()["paired"], false);

  auto act = kvtest::http(port, "POST", "/api/activate", R"({"code":"482915","mode":"smart"})");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(json(act)["warning"], "");
  ASSERT_TRUE(kvtest::waitFor([&] { return status()["core_running"] == true; }, std::chrono::seconds(15)))
      << agent.output();
  auto s = status();
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["account_label"], "demo@kelvanor");
  EXPECT_NE(s["active_proxy"], "");
  EXPECT_TRUE(kvtest::exists(data + "/config.yaml"));
  // The firewall opened for the core's TUN device (the stand-ins find no
  // rule and no fw4 table): both iptables, fw4 looked for.
  const std::string firewall = kvtest::readText(bin + "/firewall.log");
  for (const char* call : {"iptables -I FORWARD -i kv-tun -j ACCEPT", "ip6tables -I INPUT -i kv-tun -j ACCEPT",
                           "nft -a list chain inet fw4 forward"}) {
    EXPECT_NE(firewall.find(call), std::string::npos) << call << "\n" << firewall;
  }

  ASSERT_EQ(kvtest::http(port, "POST", "/api/mode", R"({"mode":"game"})").status, 200);
  EXPECT_EQ(json(kvtest::http(port, "GET", "/api/proxies"))["now"], "Игровой 🇫🇮");
  EXPECT_EQ(status()["mode"], "game");

  ASSERT_EQ(kvtest::http(port, "POST", "/api/toggle", R"({"enabled":false})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return status()["core_running"] == false; }));
  ASSERT_EQ(kvtest::http(port, "POST", "/api/toggle", R"({"enabled":true})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return status()["core_running"] == true; }, std::chrono::seconds(15)));

  ASSERT_EQ(kvtest::http(port, "POST", "/api/reset", "").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return status()["core_running"] == false; }));
  s = status();
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["mode"], "game");

  // The settings survive a restart of the program.
  agent.kill();
  agent.wait();
  kvtest::Child again({KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data", data, "-mihomo",
                       KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api)},
                      env, dir.path());
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }));
  s = status();
  EXPECT_EQ(s["mode"], "game");
  EXPECT_EQ(s["paired"], false);
}

}  // namespace
