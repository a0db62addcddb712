#include "core/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/test_support.h"

namespace {

using kv::StateData;

// A file as another version of the agent writes it: every key, in order.
const char* kFullFile = R"({
  "sub_url": "https://direct.example:8443/s/abc/router",
  "fallback_sub_url": "https://main.example/s/abc/router",
  "enabled": true,
  "mode": "game",
  "selected_group": "🚀 KELVANOR VPN",
  "selected_proxy": "🇳🇱 Нидерланды",
  "mihomo_secret": "0123456789abcdef01234567",
  "sub_updated_at": "2026-12-01T04:00:00Z",
  "last_error": "a \u003cb\u003e \u0026 c",
  "account_label": "user@example",
  "adblock": true,
  "auto_update_os": false,
  "device_policies": {
    "192.168.1.10": "direct",
    "192.168.1.2": "global"
  },
  "custom_rules": [
    {
      "domain": "example.com",
      "action": "vpn"
    },
    {
      "domain": "example.org",
      "action": "direct"
    }
  ]
})";

TEST(StateFile, LoadsAndRewritesAnotherVersionsFileByteForByte) {
  kvtest::TempDir dir;
  kvtest::writeText(dir.file("state.json"), kFullFile, 0600);
  auto st = kv::LoadState(dir.file("state.json"));
  ASSERT_TRUE(st) << st.error().text;
  StateData s = (*st)->Snapshot();
  EXPECT_EQ(s.Mode.value, "game");
  EXPECT_EQ(s.LastError, "a <b> & c");
  EXPECT_EQ(s.DevicePolicies.at("192.168.1.2"), "global");
  ASSERT_EQ(s.CustomRules.size(), 2u);
  EXPECT_EQ(s.CustomRules[1].Action, "direct");
  EXPECT_FALSE(s.AutoUpdateOS);

  ASSERT_TRUE((*st)->Save());
  EXPECT_EQ(kvtest::readText(dir.file("state.json")), kFullFile);
}

TEST(StateFile, EmptyFieldsLeaveOutOnlyTheThreeOptionalKeys) {
  StateData s;
  s.MihomoSecret = "abc";
  auto enc = kv::encodeStateFile(s);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({
  "sub_url": "",
  "fallback_sub_url": "",
  "enabled": false,
  "mode": "smart",
  "selected_group": "",
  "selected_proxy": "",
  "mihomo_secret": "abc",
  "sub_updated_at": "",
  "last_error": "",
  "adblock": false,
  "auto_update_os": true
})");
}

TEST(StateFile, LoadRulesForAbsentAndOddValues) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const StateData&)> check;
  };
  const Case cases[] = {
      {"absent auto_update_os defaults to true", R"({"enabled": true})",
       [](const StateData& s) {
         EXPECT_TRUE(s.AutoUpdateOS);
         EXPECT_TRUE(s.Enabled);
       }},
      {"auto_update_os false stays false", R"({"auto_update_os": false})",
       [](const StateData& s) { EXPECT_FALSE(s.AutoUpdateOS); }},
      {"mode in capitals is repaired", R"({"mode": "GAME"})",
       [](const StateData& s) { EXPECT_EQ(s.Mode.value, "smart"); }},
      {"unknown mode is repaired", R"({"mode": "turbo "})",
       [](const StateData& s) { EXPECT_EQ(s.Mode.value, "smart"); }},
      {"valid mode kept", R"({"mode": "whitelist"})", [](const StateData& s) { EXPECT_EQ(s.Mode.value, "whitelist"); }},
      {"keys match ignoring case", R"({"Sub_URL": "x", "ENABLED": true})",
       [](const StateData& s) {
         EXPECT_EQ(s.SubURL, "x");
         EXPECT_TRUE(s.Enabled);
       }},
      {"unknown keys ignored, null keeps default", R"({"future": [1,2], "mode": null})",
       [](const StateData& s) { EXPECT_EQ(s.Mode.value, "smart"); }},
      {"empty secret replaced", R"({"mihomo_secret": ""})",
       [](const StateData& s) { EXPECT_TRUE(std::regex_match(s.MihomoSecret, std::regex("[0-9a-f]{24}"))); }},
      {"stored secret kept", R"({"mihomo_secret": "keep-me"})",
       [](const StateData& s) { EXPECT_EQ(s.MihomoSecret, "keep-me"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    kvtest::writeText(dir.file("state.json"), c.file, 0600);
    auto st = kv::LoadState(dir.file("state.json"));
    ASSERT_TRUE(st) << st.error().text;
    c.check((*st)->Snapshot());
    // Loading alone never writes.
    EXPECT_EQ(kvtest::readText(dir.file("state.json")), c.file);
  }
}

TEST(StateFile, DecodingFailuresAreErrors) {
  for (const char* bad : {"", "{", R"({"enabled": "yes"})", R"({"device_policies": []})", "[]",
                          R"({"custom_rules": [{"domain": 1}]})", R"({"a":1} trailing)"}) {
    SCOPED_TRACE(bad);
    kvtest::TempDir dir;
    kvtest::writeText(dir.file("state.json"), bad, 0600);
    EXPECT_FALSE(kv::LoadState(dir.file("state.json")));
  }
}

TEST(StateFile, UnreadableFileIsAnErrorButMissingIsNot) {
  kvtest::TempDir dir;
  auto fresh = kv::LoadState(dir.file("state.json"));
  ASSERT_TRUE(fresh);
  StateData s = (*fresh)->Snapshot();
  EXPECT_EQ(s.Mode.value, "smart");
  EXPECT_TRUE(s.AutoUpdateOS);
  EXPECT_FALSE(kvtest::exists(dir.file("state.json")));

  // A directory where the file should be cannot be read.
  kvtest::writeText(dir.file("state.json/x"), "");
  auto bad = kv::LoadState(dir.file("state.json"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("state.json"), std::string::npos);
}

TEST(StateFile, SaveCreatesDirectoryAndPrivateFile) {
  kvtest::TempDir dir;
  std::string path = dir.file("a/b/state.json");
  auto st = kv::LoadState(path);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Save());
  EXPECT_EQ(kvtest::fileMode(dir.file("a")), 0755u);
  EXPECT_EQ(kvtest::fileMode(dir.file("a/b")), 0755u);
  EXPECT_EQ(kvtest::fileMode(path), 0600u);
  EXPECT_FALSE(kvtest::exists(path + ".tmp"));
  auto again = kv::LoadState(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), (*st)->Snapshot());
}

// Every save replaces the file through a new temporary file (a new inode);
// a save that would write the bytes already there writes nothing at all.
TEST(StateFile, SaveWritesOnlyWhatChanged) {
  kvtest::TempDir dir;
  const std::string path = dir.file("state.json");
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto st = kv::LoadState(path);
  ASSERT_TRUE(st);
  kv::State& state = **st;
  ASSERT_TRUE(state.Save());
  const ino_t first = inode();
  ASSERT_NE(first, ino_t{0});

  ASSERT_TRUE(state.Save());
  EXPECT_EQ(inode(), first) << "an unchanged record was written again";
  state.update([](StateData& s) { s.AdBlock = true; });
  state.update([](StateData& s) { s.AdBlock = false; });  // back as it was
  ASSERT_TRUE(state.Save());
  EXPECT_EQ(inode(), first);

  state.update([](StateData& s) { s.Mode.value = "game"; });
  ASSERT_TRUE(state.Save());
  const ino_t second = inode();
  EXPECT_NE(second, first);
  EXPECT_NE(kvtest::readText(path).find("\"mode\": \"game\""), std::string::npos);

  // The same fields in other bytes (another version's spacing, a hand
  // edit): the file is brought to this version's encoding.
  std::string text = kvtest::readText(path);
  kvtest::writeText(path, text + "\n", 0600);
  const ino_t edited = inode();
  ASSERT_TRUE(state.Save());
  EXPECT_NE(inode(), edited);
  EXPECT_EQ(kvtest::readText(path), text);
}

TEST(StateFile, SaveIntoUnwritablePlaceFailsAndKeepsOldFile) {
  kvtest::TempDir dir;
  auto st = kv::LoadState(dir.file("blocker/state.json"));
  ASSERT_TRUE(st);
  // The data folder's place is taken by a file after start-up.
  kvtest::writeText(dir.file("blocker"), "not a folder");
  EXPECT_FALSE((*st)->Save());
  EXPECT_EQ(kvtest::readText(dir.file("blocker")), "not a folder");
}

TEST(StateFile, ConcurrentSavesAlwaysLeaveOneCompleteEncoding) {
  kvtest::TempDir dir;
  auto st = kv::LoadState(dir.file("state.json"));
  ASSERT_TRUE(st);
  kv::State& state = **st;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = kvtest::readText(dir.file("state.json"));
      if (!text.empty() && !kv::decodeStateFile(text)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        state.update([&](StateData& s) {
          s.LastError = std::string(static_cast<size_t>(100 + (t * 50 + i) % 700), 'x');
          s.CustomRules.push_back({"d" + std::to_string(t) + "-" + std::to_string(i) + ".com", "vpn"});
        });
        (void)state.Save();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(badReads, 0);
  auto final = kv::LoadState(dir.file("state.json"));
  ASSERT_TRUE(final);
  // The last save wrote the newest fields.
  EXPECT_EQ((*final)->Snapshot(), state.Snapshot());
  EXPECT_EQ((*final)->Snapshot().CustomRules.size(), 400u);
}

TEST(StateSnapshot, IsDetachedFromTheRecord) {
  kvtest::TempDir dir;
  auto st = kv::LoadState(dir.file("state.json"));
  ASSERT_TRUE(st);
  (*st)->update([](StateData& s) { s.DevicePolicies["10.0.0.2"] = "direct"; });
  StateData snap = (*st)->Snapshot();
  EXPECT_TRUE(snap.CustomRules.empty());
  snap.DevicePolicies["10.0.0.3"] = "global";
  snap.CustomRules.push_back({"x.com", "vpn"});
  StateData again = (*st)->Snapshot();
  EXPECT_EQ(again.DevicePolicies.size(), 1u);
  EXPECT_TRUE(again.CustomRules.empty());
}

TEST(Secret, IsRandomLowerHex) {
  std::string a = kv::generateSecret(), b = kv::generateSecret();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, b);
}

TEST(RouterMode, ValidIsExact) {
  for (const char* m : {"smart", "game", "global", "whitelist"}) EXPECT_TRUE(kv::RouterMode{m}.Valid()) << m;
  for (const char* m : {"", "Smart", "smart ", "auto", "GLOBAL"}) EXPECT_FALSE(kv::RouterMode{m}.Valid()) << m;
}

}  // namespace
