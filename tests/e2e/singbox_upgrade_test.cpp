// A sing-box package upgraded under a running router: the profile in place
// was patched for the release before, and the new release refuses it. At
// start the agent patches the subscription anew for the installed release.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_util.h"
#include "support/test_support.h"

namespace {

TEST(ProgramSingboxUpgrade, ProfileOfTheOldReleaseIsPatchedAnewAtStart) {
  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  for (const char* tool : {"nft", "iptables", "ip6tables"}) {
    kvtest::writeScript(bin, tool, std::string("echo \"") + tool + " $*\" >> " + bin + "/firewall.log\nexit 1\n");
  }
  int providerPort = kvtest::freePort(), port = kvtest::freePort(), api = kvtest::freePort();
  kvtest::Child provider({KV_FAKE_fake_provider, "--port", std::to_string(providerPort)});
  // The agent fetches the subscription from this provider, so the test waits until the provider
  // has printed "listening".
  ASSERT_TRUE(kvtest::waitFor([&] { return provider.output().find("listening") != std::string::npos; }));

  const std::string data = dir.file("data");
  const std::string controller = "127.0.0.1:" + std::to_string(api);
  // The secret here matches the profile's clash_api secret, which the fake core requires as a
  // Bearer token on every controller request.
  kvtest::writeText(data + "/state.json",
                    R"({"sub_url":"http://127.0.0.1:)" + std::to_string(providerPort) +
                        R"(/s/demo/router","enabled":true,"mihomo_secret":"s3cret"})",
                    0600);
  // What the patch wrote for 1.10: the dns outbound the fixed table routes DNS to.
  kvtest::writeText(data + "/config.json", R"({"experimental":{"clash_api":{"external_controller":")" + controller +
                                               R"(","secret":"s3cret","default_mode":"rule"}},
                       "inbounds":[{"type":"tun","tag":"tun-in","interface_name":"kv-tun","sniff":true}],
                       "outbounds":[{"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}],
                       "route":{"rules":[{"protocol":"dns","outbound":"dns-out"}]}})");

  const char* path = std::getenv("PATH");
  // The fake core reads FAKE_SINGBOX_VERSION as release minor 13 and checks and starts profiles by
  // that release's rules.
  std::map<std::string, std::string> env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                            {"FAKE_SINGBOX_VERSION", "1.13.3"}};
  kvtest::Child agent({KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data", data, "-core",
                       "singbox", "-mihomo", KV_FAKE_fake_core, "-mihomo-api", controller},
                      env, dir.path());
  // A 200 only shows the agent is serving; whether the core runs is polled separately below.
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
      << agent.output();
  EXPECT_TRUE(kvtest::waitFor([&] {
    return kvtest::http(port, "GET", "/api/status").body.find("\"core_running\":true") != std::string::npos;
  })) << agent.output();
  // This log line shows the agent judged the existing profile stale rather than starting the core
  // with it.
  EXPECT_NE(agent.output().find("the sing-box profile was written for another release"), std::string::npos)
      << agent.output();
  auto profile = kv::parseJSON(kvtest::readText(data + "/config.json"));
  ASSERT_TRUE(profile);
  // The rewritten profile must carry a hijack-dns action as its second route rule.
  EXPECT_EQ((*profile)["route"]["rules"][1], (kv::Json{{"protocol", "dns"}, {"action", "hijack-dns"}}));
  // Waiting after the kill reaps the agent before the temporary folder is removed.
  agent.kill();
  agent.wait();
}

}  // namespace
