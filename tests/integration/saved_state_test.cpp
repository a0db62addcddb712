// What the switch, the subscription refresh and the reset leave behind:
// state.json read back from disk, as the agent reads it at its next start,
// and the core starts each one makes, watched directly (a process launched
// on this agent's data folder, or the init script's recorded actions)
// rather than through the controller, which answers only later.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_util.h"
#include "harness.h"
#include "provider_process.h"

namespace {

using kvtest::Agent;
using kvtest::AgentOptions;
using kvtest::ProviderProcess;

kv::Json savedFile(const Agent& a) {
  auto j = kv::parseJSON(kvtest::readText(a.dataDir + "/state.json"));
  return j ? *j : kv::Json();
}

// The record as a restarted agent would load it.
kv::StateData reloaded(const Agent& a) {
  auto loaded = kv::LoadState(a.dataDir + "/state.json");
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
  return loaded ? (*loaded)->Snapshot() : kv::StateData{};
}

// Processes of this machine with `arg` among their arguments. A core is
// started with its work folder (the agent's data folder) on its command
// line; the start has happened by the time the supervisor returns.
std::vector<int> processesWithArg(const std::string& arg) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = kvtest::readText("/proc/" + std::string(e->d_name) + "/cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, arg) == 0) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

TEST(SavedState, TheSwitchIsSavedToDisk) {
  struct Case {
    const char* name;
    std::string before;  // state.json before the request
    std::string binary;
    std::string request;
    int status;
    bool enabled;
    std::string lastError;
  };
  const Case cases[] = {
      {"off", R"({"enabled":true,"last_error":"старая ошибка"})", KV_FAKE_fake_core, "{}", 200, false, ""},
      {"on", R"({"enabled":false,"last_error":"старая ошибка"})", KV_FAKE_fake_core, R"({"enabled":true})", 200, true,
       ""},
      {"on without a core program", R"({"enabled":false})", "/nonexistent/core", R"({"enabled":true})", 500, true,
       "ядро mihomo не найдено по пути /nonexistent/core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions opt = kvtest::withState(c.before);
    opt.binary = c.binary;
    Agent a(opt);
    auto r = a.post("/api/toggle", c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    kv::Json file = savedFile(a);
    EXPECT_EQ(file["enabled"], c.enabled) << file.dump();
    EXPECT_EQ(file["last_error"], c.lastError) << file.dump();
    EXPECT_EQ(reloaded(a), a.state->Snapshot());
  }
}

TEST(SavedState, ARefreshStartsTheCoreOnlyWithTheSwitchOn) {
  ProviderProcess provider;
  struct Case {
    const char* name;
    bool service;  // the core runs through an init script
    bool enabled;
  };
  const Case cases[] = {
      {"direct, switch on", false, true},
      {"direct, switch off", false, false},
      {"init script, switch on", true, true},
      {"init script, switch off", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir scripts;
    std::string actions = scripts.file("actions.log");
    kvtest::writeScript(scripts.path(), "core.init", "echo \"$1\" >> \"" + actions + "\"\n");
    AgentOptions opt = kvtest::withState(R"({"sub_url":")" + provider.base() + R"(/s/demo/router","enabled":)" +
                                         (c.enabled ? "true" : "false") + "}");
    if (c.service) opt.serviceCmd = scripts.file("core.init");
    Agent a(opt);
    ASSERT_TRUE(processesWithArg(a.dataDir + "/core").empty());

    auto r = a.post("/api/subscription/update", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(kvtest::exists(a.dataDir + "/config.yaml"));
    if (c.service) {
      EXPECT_EQ(kvtest::readText(actions), c.enabled ? "restart\n" : "");
    } else {
      EXPECT_EQ(processesWithArg(a.dataDir + "/core").size(), c.enabled ? 1u : 0u);
    }
    EXPECT_EQ(reloaded(a).Enabled, c.enabled);
  }
}

TEST(SavedState, ResetClearsThePairingOnDiskAndKeepsTheRest) {
  const std::string before = R"({
  "sub_url": "https://direct.kelvanor.invalid:8443/s/abc/router",
  "fallback_sub_url": "https://kelvanor.invalid/s/abc/router",
  "enabled": true,
  "mode": "game",
  "selected_group": "🚀 KELVANOR VPN",
  "selected_proxy": "🇩🇪 Германия",
  "mihomo_secret": "0123456789abcdef01234567",
  "sub_updated_at": "2025-03-01T10:00:00Z",
  "last_error": "обновление подписки: HTTP 404",
  "account_label": "demo@kelvanor",
  "adblock": true,
  "auto_update_os": false,
  "device_policies": {"192.168.1.20": "global"},
  "custom_rules": [{"domain": "example.com", "action": "direct"}]
})";
  Agent a(kvtest::withState(before));
  auto r = a.post("/api/reset", "");
  ASSERT_EQ(r.status, 200) << r.body;

  kv::Json file = savedFile(a);
  kv::Json old = *kv::parseJSON(before);
  struct Key {
    const char* key;
    kv::Json want;  // null: the key is left out
  };
  const Key keys[] = {
      {"sub_url", ""},
      {"fallback_sub_url", ""},
      {"enabled", false},
      {"selected_group", ""},
      {"selected_proxy", ""},
      {"last_error", ""},
      {"account_label", nullptr},
      {"mode", old["mode"]},
      {"mihomo_secret", old["mihomo_secret"]},
      {"sub_updated_at", old["sub_updated_at"]},
      {"adblock", old["adblock"]},
      {"auto_update_os", old["auto_update_os"]},
      {"device_policies", old["device_policies"]},
      {"custom_rules", old["custom_rules"]},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    if (k.want.is_null()) {
      EXPECT_FALSE(file.contains(k.key)) << file.dump();
    } else {
      EXPECT_EQ(file[k.key], k.want) << file.dump();
    }
  }
  EXPECT_EQ(file.size(), std::size(keys) - 1) << file.dump();
  EXPECT_EQ(reloaded(a), a.state->Snapshot());
}

}  // namespace
