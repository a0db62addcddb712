#include "router/wifi.h"

#include <gtest/gtest.h>

#include "fs_root_guard.h"
#include "support/test_support.h"

namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(Wifi, SectionsFromUciShow) {
  struct Case {
    const char* name;
    std::string show;
    std::vector<std::string> want;
  } cases[] = {
      {"two anonymous radios",
       "wireless.radio0=wifi-device\nwireless.@wifi-iface[0]=wifi-iface\nwireless.@wifi-iface[0].ssid='OpenWrt'\n"
       "wireless.@wifi-iface[1]=wifi-iface\n",
       {"@wifi-iface[0]", "@wifi-iface[1]"}},
      {"named sections, blanks and CR",
       "  wireless.default_radio0=wifi-iface \r\nwireless.guest=wifi-iface\n",
       {"default_radio0", "guest"}},
      {"prefix optional", "wifinet2=wifi-iface\n", {"wifinet2"}},
      {"an option value is no section", "wireless.x.ssid='a=wifi-iface'\n", {}},
      {"empty section name skipped", "wireless.=wifi-iface\n=wifi-iface\n", {}},
      {"none", "wireless.radio0=wifi-device\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::wifiIfaceSections(c.show), c.want);
  }
}

TEST(Wifi, SetCommands) {
  EXPECT_EQ(kv::wifiSetCommands("@wifi-iface[0]", "Дом", ""),
            (Commands{{"uci", "set", "wireless.@wifi-iface[0].ssid=Дом"},
                      {"uci", "set", "wireless.@wifi-iface[0].disabled=0"}}));
  EXPECT_EQ(kv::wifiSetCommands("guest", "Home; reboot", "12345678"),
            (Commands{{"uci", "set", "wireless.guest.ssid=Home; reboot"},
                      {"uci", "set", "wireless.guest.disabled=0"},
                      {"uci", "set", "wireless.guest.encryption=psk2"},
                      {"uci", "set", "wireless.guest.key=12345678"}}));
  EXPECT_EQ(kv::wifiSetCommands("g", "Home", "1234567").size(), 2u);
}

// A recording uci: every call appends its arguments (one per line, then a
// blank line) to calls.log. "show" prints show.txt; exit codes come from
// files named after the subcommand.
class FakeUci : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::writeScript(dir.path(), "uci",
                        "log=\"" + dir.file("calls.log") +
                            "\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done; echo >> \"$log\"\n"
                            "case \"$1\" in\n"
                            "  show) cat \"" +
                            dir.file("show.txt") +
                            "\" ;;\n"
                            "  -q) cat \"" +
                            dir.file("get.txt") +
                            "\" || exit 1 ;;\n"
                            "esac\n"
                            "[ -f \"" +
                            dir.file("fail-") +
                            "$1\" ] && exit 1\n"
                            "exit 0\n");
    kvtest::writeScript(dir.path(), "wifi", "echo \"$*\" >> \"" + dir.file("wifi.log") + "\"\n");
  }
  // The calls as argument lists.
  Commands calls() const {
    Commands out;
    if (!kvtest::exists(dir.file("calls.log"))) return out;
    std::vector<std::string> cur;
    std::string text = kvtest::readText(dir.file("calls.log"));
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      if (line.empty()) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

  kvtest::TempDir dir;
  kvtest::PathPrepend path{dir.path()};
};

TEST_F(FakeUci, SaveSetsEveryInterfaceThenCommitsAndReloads) {
  kvtest::writeText(dir.file("show.txt"),
                    "wireless.radio0=wifi-device\nwireless.@wifi-iface[0]=wifi-iface\n"
                    "wireless.@wifi-iface[0].key='secret'\nwireless.@wifi-iface[1]=wifi-iface\n");
  ASSERT_TRUE(kv::saveOpenWrtWifi("  Дача 5G ", " 12345678 ").has_value());
  Commands want = {{"show", "wireless"}};
  for (std::string s : {"@wifi-iface[0]", "@wifi-iface[1]"}) {
    want.push_back({"set", "wireless." + s + ".ssid=Дача 5G"});
    want.push_back({"set", "wireless." + s + ".disabled=0"});
    want.push_back({"set", "wireless." + s + ".encryption=psk2"});
    want.push_back({"set", "wireless." + s + ".key=12345678"});
  }
  want.push_back({"commit", "wireless"});
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::exists(dir.file("wifi.log")); }));
  EXPECT_EQ(kvtest::readText(dir.file("wifi.log")), "reload\n");
}

TEST_F(FakeUci, SaveWithoutSectionsOnlyCommits) {
  kvtest::writeText(dir.file("show.txt"), "wireless.radio0=wifi-device\n");
  ASSERT_TRUE(kv::saveOpenWrtWifi("Home", "").has_value());
  EXPECT_EQ(calls(), (Commands{{"show", "wireless"}, {"commit", "wireless"}}));
}

TEST_F(FakeUci, FailingShowOrCommit) {
  kvtest::writeText(dir.file("show.txt"), "wireless.@wifi-iface[0]=wifi-iface\n");
  kvtest::writeText(dir.file("fail-commit"), "");
  auto commit = kv::saveOpenWrtWifi("Home", "");
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().text, "exit status 1");
  EXPECT_FALSE(kvtest::exists(dir.file("wifi.log")));

  kvtest::writeText(dir.file("fail-show"), "");
  auto show = kv::saveOpenWrtWifi("Home", "");
  ASSERT_FALSE(show.has_value());
  EXPECT_EQ(show.error().text, "exit status 1");
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"show", "wireless"}));
}

TEST_F(FakeUci, ReadDependsOnPlatformAndUci) {
  kvtest::TempDir openwrt;
  kvtest::writeText(openwrt.file("etc/openwrt_release"), "DISTRIB_ID='OpenWrt'\n");
  kvtest::TempDir plain;
  struct Case {
    const char* name;
    std::string root;
    const char* get;  // nullptr: uci get fails
    std::string ssid;
    bool editable;
  } cases[] = {
      {"openwrt with an SSID", openwrt.path(), "  Home Net \n", "Home Net", true},
      {"openwrt without a section", openwrt.path(), nullptr, "KELVANOR-WiFi", true},
      {"not openwrt", plain.path(), "Home", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("get.txt").c_str());
    if (c.get != nullptr) kvtest::writeText(dir.file("get.txt"), c.get);
    kvtest::FsRootGuard root(c.root);
    kv::WifiConfig w = kv::readOpenWrtWifi();
    EXPECT_EQ(w.SSID, c.ssid);
    EXPECT_EQ(w.Password, "");
    EXPECT_EQ(w.Editable, c.editable);
  }
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"-q", "get", "wireless.@wifi-iface[0].ssid"}));
}

TEST(Wifi, ReadWithoutUciOnPath) {
  kvtest::TempDir root;
  kvtest::writeText(root.file("etc/openwrt_release"), "x\n");
  kvtest::FsRootGuard guard(root.path());
  kvtest::TempDir empty;
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  kv::WifiConfig w = kv::readOpenWrtWifi();
  auto save = kv::saveOpenWrtWifi("Home", "");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(w.Editable);
  EXPECT_EQ(w.SSID, "");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().text, "exec: \"uci\": executable file not found in $PATH");
}

TEST(Wifi, RecordNeverCarriesAKey) {
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(kv::WifiConfig{"Home", "", true})),
            R"({"ssid":"Home","password":"","editable":true})");
}

}  // namespace
