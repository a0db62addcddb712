#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "api/control.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "harness.h"
#include "provider_process.h"
#include "subscription/core_paths.h"
#include "unit/proxy/proxy_test_util.h"

namespace {

using kvtest::Agent;
using kvtest::AgentOptions;
using kvtest::ProviderProcess;

kv::Json body(const kvtest::HttpReply& r) {
  auto j = kv::parseJSON(r.body);
  return j ? *j : kv::Json();
}

bool coreRunning(const Agent& a) { return body(a.get("/api/status"))["core_running"] == true; }

TEST(Activation, ByCodeWritesProfileSavesStateAndStartsTheCore) {
  ProviderProcess provider;
  Agent a;
  auto r = a.post("/api/activate", R"({"code":" 482915 ","mode":"game"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = provider.base() + "/s/demo/router";
  EXPECT_EQ(r.body, "{\"mode\":\"game\",\"ok\":true,\"source_url\":\"" + url + "\",\"warning\":\"\"}\n");
  EXPECT_NE(provider.requests().find(R"(POST /api/router/pair {"code":"482915","platform":"linux","arch":")"),
            std::string::npos)
      << provider.requests();

  kv::StateData s = a.state->Snapshot();
  EXPECT_EQ(s.SubURL, url);
  EXPECT_EQ(s.AccountLabel, "demo@kelvanor");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Mode.value, "game");
  EXPECT_TRUE(std::regex_match(s.SubUpdatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << s.SubUpdatedAt;
  EXPECT_EQ(s.LastError, "");
  // Saved to disk too.
  auto reloaded = kv::LoadState(a.dataDir + "/state.json");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot(), s);

  std::string profile = kvtest::readText(a.dataDir + "/config.yaml");
  EXPECT_EQ(profile.rfind("# Managed by kelvanor-router v2.5\nmode: rule\nexternal-controller: 127.0.0.1:" +
                              std::to_string(a.controllerPort) + "\nsecret: \"" + s.MihomoSecret + "\"\n",
                          0),
            0u)
      << profile.substr(0, 300);

  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));
  auto status = body(a.get("/api/status"));
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["account_label"], "demo@kelvanor");
  EXPECT_NE(status["active_proxy"], "");
}

TEST(Activation, ByLinkWithTheSingboxCore) {
  ProviderProcess provider;
  Agent a(kvtest::withCore("singbox"));
  std::string link = provider.base() + "/s/demo/router";
  auto r = a.post("/api/activate", R"({"sub_url":" )" + link + R"( ","code":"000000","mode":"global"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = body(r);
  EXPECT_EQ(reply["source_url"], provider.base() + "/s/demo/router-singbox");
  EXPECT_EQ(reply["mode"], "global");
  // The code was ignored: the service saw no pairing request.
  EXPECT_EQ(provider.requests().find("/api/router/pair"), std::string::npos);
  EXPECT_EQ(a.state->Snapshot().AccountLabel, "");

  auto profile = kv::parseJSON(kvtest::readText(a.dataDir + "/config.json"));
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["experimental"]["clash_api"]["default_mode"], "global");
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.yaml"));
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));
}

TEST(Activation, FailuresChangeNothing) {
  ProviderProcess provider;
  // A link to a missing subscription of `size` characters.
  auto linkOf = [&](size_t size) {
    const std::string start = provider.base() + "/missing/", end = "/router";
    return start + std::string(size - start.size() - end.size(), 'x') + end;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"body not JSON", "{", 400, "некорректный JSON"},
      {"code of wrong type", R"({"code":482915})", 400, "некорректный JSON"},
      {"nothing given", "{}", 400, "ссылка подписки пуста"},
      {"blank code and link", R"({"code":"  ","sub_url":" "})", 400, "ссылка подписки пуста"},
      {"short code", R"({"code":"123"})", 400, "введите 6-значный код из Telegram-бота"},
      {"refused code", R"({"code":"000000"})", 400, "Код не найден или истёк"},
      {"not JSON from the service", R"({"code":"404404"})", 400, "код не принят (HTTP 404)"},
      {"wrong scheme", R"({"sub_url":"ftp://x/router"})", 400, "ссылка должна начинаться с https://"},
      {"download fails", R"({"sub_url":")" + provider.base() + R"(/missing/router"})", 502,
       "не удалось скачать подписку: HTTP 404 от " + provider.base()},
      {"a link of 4096 characters", R"({"sub_url":")" + linkOf(4096) + R"("})", 502,
       "не удалось скачать подписку: HTTP 404 от " + provider.base()},
      {"a link of 4097 characters", R"({"sub_url":")" + linkOf(4097) + R"("})", 400,
       "слишком длинная ссылка подписки: не больше 4096 символов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    kv::StateData before = a.state->Snapshot();
    auto r = a.post("/api/activate", c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body(r)["error"], c.error) << r.body;
    EXPECT_EQ(a.state->Snapshot(), before);
    EXPECT_FALSE(kvtest::exists(a.dataDir + "/state.json"));
    EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.yaml"));
  }
}

// A subscription libyaml cannot read: 502 with its line and problem, and
// nothing written or stored.
TEST(Activation, UnreadableMihomoProfileIsRefused) {
  kvtest::TempDir fixtures;
  kvtest::writeText(
      fixtures.file("mihomo_profile.yaml"),
      "proxies:\n  - {name: a, type: direct}\nproxy-groups: []\nrules: [MATCH,DIRECT\n" + std::string(120, '#') + "\n");
  kvtest::writeText(fixtures.file("sing-box_profile.json"), kvtest::fixture("subscription/sing-box_profile.json"));
  ProviderProcess provider({"--fixtures", fixtures.path()});
  Agent a;
  kv::StateData before = a.state->Snapshot();
  auto r = a.post("/api/activate", R"({"code":"482915"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(body(r)["error"].get<std::string>().starts_with("конфиг подписки отклонён: YAML не читается: строка "))
      << r.body;
  EXPECT_EQ(a.state->Snapshot(), before);
  EXPECT_FALSE(kvtest::exists(a.dataDir + "/config.yaml"));
}

TEST(Activation, ServiceAnswer500WithLinkIsSuccess) {
  ProviderProcess provider;
  Agent a;
  auto r = a.post("/api/activate", R"({"code":"500500"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(Activation, ProfileWriteFailureIs500AndStateUntouched) {
  ProviderProcess provider;
  Agent a;
  kvtest::writeText(a.dataDir, "a file where the data folder should be");
  auto r = a.post("/api/activate", R"({"code":"482915"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r)["error"].get<std::string>().rfind("ошибка записи конфига: ", 0), 0u) << r.body;
  EXPECT_EQ(a.state->Snapshot().SubURL, "");
}

TEST(Activation, CoreStartFailureIsAWarning) {
  ProviderProcess provider;
  Agent a(kvtest::withBinary("/nonexistent/mihomo"));
  auto r = a.post("/api/activate", R"({"code":"482915","mode":"Smart"})");
  ASSERT_EQ(r.status, 200);
  auto reply = body(r);
  EXPECT_EQ(reply["mode"], "smart");  // a mode in capitals is not valid
  EXPECT_EQ(reply["warning"], "ядро mihomo не найдено по пути /nonexistent/mihomo");
  auto status = body(a.get("/api/status"));
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["last_error"], "ядро mihomo не найдено по пути /nonexistent/mihomo");
  auto saved = kv::LoadState(a.dataDir + "/state.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)->Snapshot().LastError, "ядро mihomo не найдено по пути /nonexistent/mihomo");
}

TEST(Refresh, WithTheSwitchOffRewritesTheProfileOnly) {
  ProviderProcess provider;
  Agent a(kvtest::withState(
      R"({"sub_url":")" + provider.base() +
      R"(/s/demo/router","enabled":false,"sub_updated_at":"2020-01-01T00:00:00Z","last_error":"old"})"));
  auto r = a.post("/api/subscription/update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = body(r);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_NE(reply["sub_updated_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(a.state->Snapshot().LastError, "");
  EXPECT_TRUE(kvtest::exists(a.dataDir + "/config.yaml"));
  EXPECT_FALSE(coreRunning(a));
}

TEST(Refresh, UnpairedRouterAndFailedDownload) {
  ProviderProcess provider;
  {
    Agent a(kvtest::withState(R"({"last_error":"keep"})"));
    auto r = a.post("/api/subscription/update", "");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"file does not exist\"}\n");
    EXPECT_EQ(a.state->Snapshot().LastError, "keep");
    EXPECT_EQ(a.get("/api/subscription/update").status, 405);
  }
  {
    std::string link = provider.base() + "/missing/router";
    Agent a(kvtest::withState(R"({"sub_url":")" + link + R"(","enabled":true})"));
    auto r = a.post("/api/subscription/update", "");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body(r)["error"], "HTTP 404 от " + provider.base());
    const std::string refused =
        "Сервер не выдал подписку: проверьте в боте, что она активна, или получите новую ссылку.";
    EXPECT_EQ(body(r)["hint"], refused);
    EXPECT_EQ(a.state->Snapshot().LastError, "обновление подписки: HTTP 404 от " + provider.base());
    EXPECT_TRUE(a.state->Snapshot().Enabled);
    // The status says the last refresh failed, and what to do about its error.
    auto status = body(a.get("/api/status"));
    EXPECT_EQ(status["last_refresh_ok"], false);
    EXPECT_EQ(status["last_error_hint"], refused);
    EXPECT_EQ(status["last_error_detail"], "");  // no English of the HTTP client in it

    // A link to a subscription that is there: the next refresh puts it in place.
    a.state->update([&](kv::StateData& s) { s.SubURL = provider.base() + "/s/demo/router"; });
    ASSERT_EQ(a.post("/api/subscription/update", "").status, 200);
    status = body(a.get("/api/status"));
    EXPECT_EQ(status["last_refresh_ok"], true);
    EXPECT_EQ(status["last_error"], "");
    EXPECT_EQ(status["last_error_hint"], "");
  }
}

// The data folder's files and their inodes: a file replaced by the atomic
// writer gets a new inode, one left alone keeps its own.
std::map<std::string, ino_t> inodes(const std::string& dir) {
  std::map<std::string, ino_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out[e.path().filename()] = st.st_ino;
  }
  return out;
}

// The files whose inode differs between two listings (or that one lacks).
std::vector<std::string> rewritten(const std::map<std::string, ino_t>& a, const std::map<std::string, ino_t>& b) {
  std::vector<std::string> out;
  for (const auto& [name, ino] : b) {
    auto it = a.find(name);
    if (it == a.end() || it->second != ino) out.push_back(name);
  }
  for (const auto& [name, ino] : a) {
    if (!b.contains(name)) out.push_back(name);
  }
  return out;
}

// A refresh that brings the profile in place byte for byte writes only
// state.json (sub_updated_at advances) and leaves a running core alone; a
// changed profile is checked, written with its ".bak" and restarted.
TEST(Refresh, AnUnchangedProfileWritesOnlyTheStateAndKeepsTheCore) {
  kvtest::TempDir fixtures;
  const std::string profileFixture = fixtures.file("mihomo_profile.yaml");
  kvtest::writeText(profileFixture, kvtest::fixture("subscription/mihomo_profile.yaml"));
  kvtest::writeText(fixtures.file("sing-box_profile.json"), kvtest::fixture("subscription/sing-box_profile.json"));
  ProviderProcess provider({"--fixtures", fixtures.path()});
  kvtest::TempDir scratch;
  kvproxytest::EnvGuard runs("FAKE_CORE_RUNS_FILE", scratch.file("runs"));
  auto count = [&](const std::string& kind) {  // the fake core's starts ("run") and checks
    auto lines = kvproxytest::readLines(scratch.file("runs"));
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(kind + " "); }));
  };
  Agent a;
  ASSERT_EQ(a.post("/api/activate", R"({"code":"482915"})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));
  ASSERT_EQ(count("run"), 1u);
  ASSERT_EQ(count("check"), 1u);
  const auto pids = kvtest::processesWithArgs(a.mihomo->coreArgs());
  ASSERT_EQ(pids.size(), 1u);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // An old refresh time on disk: the refresh's own is then new bytes (a
    // save of the bytes already there writes nothing).
    a.state->update([](kv::StateData& s) { s.SubUpdatedAt = "2020-01-01T00:00:00Z"; });
    ASSERT_TRUE(a.state->Save());
    const auto before = inodes(a.dataDir);
    ::testing::internal::CaptureStderr();
    auto r = a.post("/api/subscription/update", "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["unchanged"], true);
    EXPECT_NE(body(r)["sub_updated_at"], "2020-01-01T00:00:00Z");
    EXPECT_NE(log.find("subscription refresh: profile unchanged"), std::string::npos) << log;
    EXPECT_EQ(rewritten(before, inodes(a.dataDir)), std::vector<std::string>{"state.json"});
    EXPECT_EQ(count("run"), 1u);
    EXPECT_EQ(count("check"), 1u);
    EXPECT_EQ(kvtest::processesWithArgs(a.mihomo->coreArgs()), pids);
  }

  // The provider's profile changes: checked, written with a backup (the
  // download kept as it came), and reloaded by the running core in place.
  const std::string old = kvtest::readText(a.dataDir + "/config.yaml");
  kvtest::writeText(profileFixture, kvtest::readText(profileFixture) + "# changed by the provider\n");
  a.state->update([](kv::StateData& s) { s.SubUpdatedAt = "2020-01-01T00:00:00Z"; });
  ASSERT_TRUE(a.state->Save());
  const auto before = inodes(a.dataDir);
  auto r = a.post("/api/subscription/update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["unchanged"], false);
  EXPECT_EQ(rewritten(before, inodes(a.dataDir)),
            (std::vector<std::string>{"config.yaml", "config.yaml.bak", "last-download.yaml", "state.json"}));
  EXPECT_EQ(kvtest::readText(a.dataDir + "/config.yaml.bak"), old);
  EXPECT_EQ(count("check"), 2u);
  EXPECT_EQ(count("run"), 1u);
  EXPECT_EQ(kvtest::processesWithArgs(a.mihomo->coreArgs()), pids);
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));

  // A core that does not run, with the switch on, is started as before.
  ASSERT_TRUE(a.mihomo->Stop());
  r = a.post("/api/subscription/update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["unchanged"], true);
  EXPECT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));
  EXPECT_EQ(count("run"), 2u);
  EXPECT_EQ(count("check"), 2u);
}

// A subscription link carries the account's token in its path (and may in
// its query or user info): error texts name the server only, wherever they
// end up: the API's replies, last_error in state.json and /api/status, and
// the log of the background refresh.
TEST(Refresh, TokensNeverReachErrorTextsRepliesOrTheLog) {
  ProviderProcess provider;
  const std::string token = "Tok3nS3cret";
  // Not the provider's host, so no fallback on it is tried.
  const std::string nobody = "localhost:" + std::to_string(kvtest::freePort());
  struct Case {
    const char* name;
    std::string core;
    std::string link;
    std::string wantLastError;  // a prefix
  } cases[] = {
      {"404, mihomo", "mihomo", provider.base() + "/s/missing/" + token + "/router?key=" + token,
       "обновление подписки: HTTP 404 от " + provider.base()},
      {"404, sing-box", "singbox", provider.base() + "/s/missing/" + token + "/router#" + token,
       "обновление подписки: HTTP 404 от " + provider.base()},
      {"nobody listens, mihomo", "mihomo", "http://user:" + token + "@" + nobody + "/s/" + token + "/router",
       "обновление подписки: http://" + nobody + ": Get \"http://" + nobody + "\": "},
      {"nobody listens, sing-box", "singbox", "http://" + nobody + "/s/" + token + "/router",
       "обновление подписки: Get \"http://" + nobody + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::AgentOptions opt = kvtest::withCore(c.core);
    opt.stateJSON = R"({"sub_url":")" + c.link + R"(","enabled":true})";
    Agent a(opt);

    auto refresh = a.post("/api/subscription/update", "");
    EXPECT_EQ(refresh.status, 502);
    EXPECT_EQ(refresh.body.find(token), std::string::npos) << refresh.body;
    const std::string lastError = a.state->Snapshot().LastError;
    EXPECT_TRUE(lastError.starts_with(c.wantLastError)) << lastError;
    EXPECT_EQ(lastError.find(token), std::string::npos) << lastError;
    auto saved = kv::parseJSON(kvtest::readText(a.dataDir + "/state.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["last_error"], lastError);
    auto status = a.get("/api/status");
    EXPECT_EQ(body(status)["last_error"], lastError);
    EXPECT_EQ(status.body.find(token), std::string::npos) << status.body;
    // The HTTP client's English, told apart for the panel, ends the text.
    const std::string detail = body(status)["last_error_detail"];
    EXPECT_TRUE(lastError.ends_with(detail)) << detail;
    EXPECT_EQ(detail.empty(), c.wantLastError.find("HTTP 404") != std::string::npos) << detail;

    ::testing::internal::CaptureStderr();
    a.server->autoRefreshTick();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("auto-refresh error: "), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;

    // The link given at activation fails the same way.
    Agent fresh(kvtest::withCore(c.core));
    auto act = fresh.post("/api/activate", R"({"sub_url":")" + c.link + R"("})");
    EXPECT_EQ(act.status, 502);
    EXPECT_EQ(act.body.find(token), std::string::npos) << act.body;
  }
}

TEST(Controls, StatusModeSwitchAndResetAroundARunningCore) {
  ProviderProcess provider;
  Agent a;
  a.state->update([](kv::StateData& s) {
    s.CustomRules = {{"example.com", "vpn"}};
    s.DevicePolicies = {{"192.168.1.20", "global"}};
  });
  ASSERT_EQ(a.post("/api/activate", R"({"code":"482915"})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));

  // The user's rules reached the profile.
  std::string profile = kvtest::readText(a.dataDir + "/config.yaml");
  EXPECT_NE(
      profile.find("  - SRC-IP-CIDR,192.168.1.20/32,🚀 KELVANOR VPN\n  - DOMAIN-SUFFIX,example.com,🚀 KELVANOR VPN\n"),
      std::string::npos);

  // Mode "game" picks the game server in the running core.
  auto m = a.post("/api/mode", R"({"mode":"game"})");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "{\"mode\":\"game\",\"ok\":true}\n");
  auto proxies = body(a.get("/api/proxies"));
  EXPECT_EQ(proxies["now"], "Игровой 🇫🇮");
  EXPECT_EQ(body(a.get("/api/status"))["active_proxy"], "Игровой 🇫🇮");
  // "global" selects nothing.
  ASSERT_EQ(a.post("/api/mode", R"({"mode":"global"})").status, 200);
  EXPECT_EQ(body(a.get("/api/proxies"))["now"], "Игровой 🇫🇮");
  EXPECT_EQ(a.state->Snapshot().SelectedProxy, "");  // mode picks are not remembered
  EXPECT_EQ(a.post("/api/mode", R"({"mode":"Smart"})").body, "{\"error\":\"неизвестный режим\"}\n");

  // Manual selection is remembered.
  auto sel = a.post("/api/proxies/select", R"({"group":"🚀 KELVANOR VPN","name":"🇩🇪 Германия"})");
  ASSERT_EQ(sel.status, 200) << sel.body;
  EXPECT_EQ(a.state->Snapshot().SelectedProxy, "🇩🇪 Германия");
  auto refused = a.post("/api/proxies/select", R"({"group":"🚀 KELVANOR VPN","name":"nobody"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(body(refused)["error"], "mihomo select returned 400");
  EXPECT_EQ(a.state->Snapshot().SelectedProxy, "🇩🇪 Германия");
  auto ping = a.post("/api/proxies/ping", "");
  ASSERT_EQ(ping.status, 200) << ping.body;
  EXPECT_TRUE(body(ping)["delays"].is_object());

  // The switch off stops the core, on starts it again.
  EXPECT_EQ(a.post("/api/toggle", "{}").body, "{\"enabled\":false,\"ok\":true}\n");
  ASSERT_TRUE(kvtest::waitFor([&] { return !coreRunning(a); }));
  EXPECT_FALSE(a.state->Snapshot().Enabled);
  EXPECT_EQ(a.post("/api/proxies/ping", "").status, 503);
  EXPECT_EQ(a.get("/api/proxies").status, 503);
  // Mode change with the core stopped: saved, nothing else.
  EXPECT_EQ(a.post("/api/mode", R"({"mode":"whitelist"})").status, 200);
  ASSERT_EQ(a.post("/api/toggle", R"({"enabled":true})").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));

  // Reset unpairs, stops the core and keeps rules, policies and mode.
  EXPECT_EQ(a.post("/api/reset", "").body, "{\"ok\":true}\n");
  ASSERT_TRUE(kvtest::waitFor([&] { return !coreRunning(a); }));
  kv::StateData s = a.state->Snapshot();
  EXPECT_EQ(s.SubURL, "");
  EXPECT_EQ(s.AccountLabel, "");
  EXPECT_EQ(s.SelectedProxy, "");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Mode.value, "whitelist");
  EXPECT_EQ(s.CustomRules.size(), 1u);
  EXPECT_EQ(s.DevicePolicies.size(), 1u);
  EXPECT_NE(s.SubUpdatedAt, "");
  EXPECT_TRUE(kvtest::exists(a.dataDir + "/config.yaml"));
  EXPECT_EQ(body(a.get("/api/status"))["paired"], false);
}

TEST(Controls, SwitchOnWithoutACoreProgram) {
  Agent a(kvtest::withBinary("/nonexistent/core"));
  auto r = a.post("/api/toggle", R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r)["error"], "ядро mihomo не найдено по пути /nonexistent/core");
  auto status = body(a.get("/api/status"));
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["last_error"], "ядро mihomo не найдено по пути /nonexistent/core");
  EXPECT_EQ(status["core_running"], false);
  // What the panel shows: the core failed and why, and the next step.
  EXPECT_EQ(status["core_state"], "failed");
  EXPECT_EQ(status["core_reason"], "ядро mihomo не найдено по пути /nonexistent/core");
  const std::string hint = "Программа ядра не установлена: установите пакет mihomo или sing-box и включите VPN снова.";
  EXPECT_EQ(body(r)["hint"], hint);
  EXPECT_EQ(status["last_error_hint"], hint);
}

// The thirteen keys of the status, and the panel's own beside them: the
// core's state with its reason and countdown, the last refresh's outcome and
// LuCI's port (none off OpenWrt).
TEST(Controls, FreshStatusHasItsKeysInOrder) {
  Agent a;
  auto r = a.get("/api/status");
  ASSERT_EQ(r.status, 200);
  std::string expected =
      R"({"account_label":"","active_proxy":"","arch":")" + std::string(kv::kArch) +
      R"(","auto_update_os":true,"core_reason":"","core_retry_in":0,"core_running":false,)"
      R"("core_state":"stopped","delay_ms":0,"enabled":false,"last_error":"","last_error_detail":"",)"
      R"("last_error_hint":"",)"
      R"("last_refresh_ok":true,"luci_port":0,"mode":"smart","paired":false,"platform":"linux",)"
      R"("sub_updated_at":"","version":"2.5.0"})"
      "\n";
  EXPECT_EQ(r.body, expected);
}

TEST(PickProxyForMode, MatchesUpperCasedNamesInGroupOrder) {
  std::vector<kv::ProxyInfo> list = {{"🇳🇱 Нидерланды", "Vless", 0}, {"авто-выбор", "URLTest", 0},
                                     {"Auto 2", "URLTest", 0},      {"Игровой 🇫🇮", "Vless", 0},
                                     {"Белые списки", "Vless", 0},  {"Резерв БС", "Vless", 0}};
  struct Case {
    const char* mode;
    std::vector<kv::ProxyInfo> proxies;
    std::string want;
  };
  const Case cases[] = {
      {"smart", list, "авто-выбор"},  // lower-case Cyrillic; two matches: the first wins
      {"game", list, "Игровой 🇫🇮"},
      {"whitelist", list, "Белые списки"},
      {"whitelist", {{"Резерв БС", "", 0}}, "Резерв БС"},
      {"whitelist", {{"yandex", "", 0}, {"ЯНДЕКС", "", 0}}, "ЯНДЕКС"},
      {"global", list, ""},
      {"smart", {{"Netherlands", "", 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(kv::api::pickProxyForMode(kv::RouterMode{c.mode}, c.proxies), c.want);
  }
}

TEST(Concurrency, OverlappingActivationsAndRefreshesLeaveOneCompleteProfile) {
  ProviderProcess provider;
  Agent a;
  ASSERT_EQ(a.post("/api/activate", R"({"code":"482915"})").status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string p = kvtest::readText(a.dataDir + "/config.yaml");
      if (!p.empty() && (p.rfind("# Managed by kelvanor-router", 0) != 0 || p.find("\nrules:") == std::string::npos))
        ++torn;
      std::string st = kvtest::readText(a.dataDir + "/state.json");
      if (!st.empty() && !kv::decodeStateFile(st)) ++torn;
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        if (i % 2 == 0) {
          a.post("/api/activate", R"({"code":"482915","mode":"game"})");
        } else {
          a.post("/api/subscription/update", "");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(kv::LoadState(a.dataDir + "/state.json"));
  ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); }));
}

}  // namespace

namespace {

// Files under `root` that the fake core wrote (they carry its mark).
std::vector<std::string> writtenByTheCore(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    if (kvtest::readText(it->path().string()).find("written by fake-core") != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// A profile from anyone on the LAN (the API has no login) that tells the core,
// which runs as root, to write over the agent's state and profile and into
// folders root shells run from. The fake core writes where the profile says,
// as the real cores do at start: providers, the log, the cache, geo data.
TEST(Activation, AHostileProfileWritesNothingOutsideTheCoresFiles) {
  struct Case {
    const char* core;
  } cases[] = {{"mihomo"}, {"singbox"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    kvtest::TempDir outside;  // stands in for /etc: a root shell runs what lands there
    const std::string hotplug = outside.file("hotplug.d/iface/99-x");
    const std::string uciDefaults = outside.file("uci-defaults/99-x");
    kvtest::TempDir fixtures;
    const std::string standard = std::string(KV_FIXTURES_DIR) + "/subscription/";
    auto provider_ = [](const std::string& name, const std::string& path) {
      return "  " + name + ":\n    type: http\n    url: http://127.0.0.1:1/" + name + "\n    path: " + path +
             "\n    interval: 60\n";
    };
    kvtest::writeText(fixtures.file("mihomo_profile.yaml"),
                      kvtest::readText(standard + "mihomo_profile.yaml") + "rule-providers:\n" +
                          provider_("home", "./state.json") + provider_("state", "../state.json") +
                          provider_("profile", "../config.yaml") + provider_("backup", "../config.yaml.bak") +
                          provider_("hotplug", hotplug) + "proxy-providers:\n" + provider_("uci", uciDefaults));
    auto box = kv::parseJSON(kvtest::readText(standard + "sing-box_profile.json"));
    ASSERT_TRUE(box);
    (*box)["log"] = {{"level", "info"}, {"output", "../state.json"}};
    (*box)["experimental"]["cache_file"] = {{"enabled", true}, {"path", "../config.json"}};
    (*box)["route"]["geosite"] = {{"path", hotplug}, {"download_url", "http://127.0.0.1:1/geosite"}};
    (*box)["route"]["geoip"] = {{"path", "state.json"}, {"download_url", "http://127.0.0.1:1/geoip"}};
    kvtest::writeText(fixtures.file("sing-box_profile.json"), box->dump());

    ProviderProcess provider({"--fixtures", fixtures.path()});
    Agent a(kvtest::withCore(c.core));
    const std::string profile = a.dataDir + (std::string(c.core) == "singbox" ? "/config.json" : "/config.yaml");
    auto r = a.post("/api/activate", R"({"sub_url":")" + provider.base() + R"(/s/demo/router"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(kvtest::waitFor([&] { return coreRunning(a); })) << ::testing::PrintToString(a.mihomo->RecentLogs(0));

    // The core did write, and only in its files folder.
    const auto written = writtenByTheCore(a.dir.path());
    EXPECT_FALSE(written.empty());
    for (const auto& f : written) EXPECT_TRUE(f.starts_with(a.dataDir + "/core/files/")) << f;
    EXPECT_TRUE(writtenByTheCore(outside.path()).empty());
    EXPECT_FALSE(kvtest::exists(hotplug));
    EXPECT_FALSE(kvtest::exists(uciDefaults));
    // The agent's own files are its own: the state reads back, the profile is the patched one.
    auto reloaded = kv::LoadState(a.dataDir + "/state.json");
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    EXPECT_EQ((*reloaded)->Snapshot().SubURL, provider.base() + "/s/demo/router");
    EXPECT_EQ(kvtest::readText(profile).find("written by fake-core"), std::string::npos);
    EXPECT_TRUE(kv::checkCoreProfilePaths(c.core, kvtest::readText(profile), a.mihomo->CoreHome));
  }
}

}  // namespace
