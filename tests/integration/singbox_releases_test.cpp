// The provider's sing-box profile, activated against the fake core playing
// each release routers install (support/singbox_model.h reads the profile
// as that release does): it starts, the diagnostics name the release, and
// the global mode really switches the core.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;

kv::Json body(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

// A sing-box program file of its own in bin, as an installed package is:
// the agent asks each file for its version once.
kvtest::AgentOptions onOwnProgram(const kvtest::TempDir& bin) {
  const std::string program = bin.file("sing-box");
  std::filesystem::copy_file(KV_FAKE_fake_core, program);
  kvtest::AgentOptions opt = kvtest::withCore("singbox");
  opt.binary = program;
  return opt;
}

// The release the fake core plays while it lives.
class FakeRelease {
 public:
  explicit FakeRelease(const char* version) { ::setenv("FAKE_SINGBOX_VERSION", version, 1); }
  ~FakeRelease() { ::unsetenv("FAKE_SINGBOX_VERSION"); }
  FakeRelease(const FakeRelease&) = delete;
  FakeRelease& operator=(const FakeRelease&) = delete;
};

TEST(SingboxReleases, ProviderProfileRunsAndSwitchesToGlobal) {
  ProviderProcess provider;
  for (const char* version : {"1.10.7", "1.11.15", "1.12.22", "1.13.3"}) {
    SCOPED_TRACE(version);
    FakeRelease release(version);
    kvtest::TempDir bin;
    kvtest::AgentOptions opt = onOwnProgram(bin);
    Agent a(opt);
    auto r = a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router","mode":"smart"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["warning"], "") << kv::encodeJSON(body(a.get("/api/diagnostics")));
    ASSERT_TRUE(kvtest::waitFor([&] { return body(a.get("/api/status"))["core_running"] == true; }));
    EXPECT_EQ(body(a.get("/api/diagnostics"))["core_version"], std::string("sing-box ") + version);

    const std::string auth = "Authorization: Bearer " + a.state->Snapshot().MihomoSecret;
    auto mode = [&] { return body(kvtest::http(a.controllerPort, "GET", "/configs", "", {auth}))["mode"]; };
    EXPECT_EQ(mode(), "rule");
    ASSERT_EQ(a.post("/api/mode", R"({"mode":"global"})").status, 200);
    EXPECT_EQ(mode(), "global");
  }
}

}  // namespace

namespace {

// sing-box's check builds a profile without starting it: a rule set that
// does not exist passes it and stops the core at start. The user's text
// names the core's reason.
TEST(SingboxReleases, StartFailureNamesTheCoresReason) {
  kvtest::TempDir fixtures;
  const std::string source = KV_FIXTURES_DIR "/subscription/";
  std::filesystem::copy_file(source + "mihomo_profile.yaml", fixtures.file("mihomo_profile.yaml"));
  auto profile = kv::parseJSON(kvtest::readText(source + "sing-box_profile.json"));
  ASSERT_TRUE(profile);
  (*profile)["dns"]["rules"] = kv::Json::array({{{"rule_set", {"geosite-missing"}}, {"server", "dns-local"}}});
  kvtest::writeText(fixtures.file("sing-box_profile.json"), profile->dump());
  ProviderProcess provider({"--fixtures", fixtures.path()});

  FakeRelease release("1.12.22");
  kvtest::TempDir bin;
  kvtest::AgentOptions opt = onOwnProgram(bin);
  Agent a(opt);
  auto r = a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router","mode":"smart"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string warning = body(r)["warning"];
  EXPECT_TRUE(warning.starts_with("новая конфигурация не запустилась")) << warning;
  EXPECT_NE(warning.find("rule-set not found: geosite-missing"), std::string::npos) << warning;
}

}  // namespace

namespace {

// A legacy feature without a conversion: the core is started with the
// variable its release needs (the fake, playing 1.12, dies without it), and
// the diagnostics say so.
TEST(SingboxReleases, DeprecatedSwitchGoesToTheCoreAndTheDiagnostics) {
  FakeRelease release("1.12.22");
  kvtest::TempDir bin;
  kvtest::AgentOptions opt = onOwnProgram(bin);
  Agent a(opt);
  const kv::Json profile = {
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(a.controllerPort)},
          {"secret", a.state->Snapshot().MihomoSecret}}}}},
      {"outbounds", {{{"type", "wireguard"}, {"tag", "wg"}}, {{"type", "direct"}, {"tag", "direct"}}}}};
  ASSERT_TRUE(a.mihomo->WriteConfigAtomic(profile.dump()));
  ASSERT_TRUE(a.mihomo->Start());
  EXPECT_TRUE(kvtest::waitFor([&] { return a.mihomo->IsRunning(); }))
      << kv::encodeJSON(kv::Json(a.mihomo->RecentLogs(10)));
  EXPECT_EQ(body(a.get("/api/diagnostics"))["core_deprecated_switches"],
            kv::Json::array({"ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true"}));
}

}  // namespace

namespace {

// A release older than the oldest row: refused before anything is
// downloaded or written, with the version found and the oldest supported.
TEST(SingboxReleases, TooOldReleaseIsRefused) {
  ProviderProcess provider;
  FakeRelease release("1.9.7");
  kvtest::TempDir bin;
  kvtest::AgentOptions opt = onOwnProgram(bin);
  Agent a(opt);
  auto r = a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router","mode":"smart"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r)["error"], "sing-box 1.9.7 слишком старый: поддерживается sing-box 1.10 и новее") << r.body;
  EXPECT_EQ(provider.requests().find("router-singbox"), std::string::npos) << provider.requests();
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.json"));
  EXPECT_EQ(a.state->Snapshot().SubURL, "");
}

}  // namespace
