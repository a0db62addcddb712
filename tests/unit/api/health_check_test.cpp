// The pure parts of the health check: the subscription's verdict, the
// external IP's verdict, the profile's proxy port and the redacted report.
#include "api/health_check.h"

#include <gtest/gtest.h>

namespace {

using kv::api::HealthItem;

constexpr long long kNow = 1'800'000'000;
constexpr long long kDay = 86'400;

kv::StateData paired(std::optional<kv::SubInfo> info, std::string updated = "2027-01-15T08:00:00Z") {
  kv::StateData s;
  s.SubURL = "https://sub.example/s/ABCDEFGH12345678/router";
  s.SubUpdatedAt = std::move(updated);  // kNow is 2027-01-15T08:00:00Z
  s.SubInfo = info;
  return s;
}

TEST(HealthCheck, SubscriptionVerdicts) {
  using std::nullopt;
  struct Case {
    const char* name;
    kv::StateData state;
    const char* status;
    const char* action;
  };
  const Case cases[] = {
      {"not paired", kv::StateData{}, "fault", ""},
      {"fresh, no header", paired(nullopt), "ok", ""},
      {"fresh, unlimited and no date", paired(kv::SubInfo{5, 5, 0, 0}), "ok", ""},
      {"plenty left", paired(kv::SubInfo{10, 20, 1000, kNow + 30 * kDay}), "ok", ""},
      {"expired", paired(kv::SubInfo{nullopt, nullopt, nullopt, kNow - 1}), "fault", "refresh"},
      {"used up", paired(kv::SubInfo{600, 400, 1000, nullopt}), "fault", "refresh"},
      {"under 3 days", paired(kv::SubInfo{nullopt, nullopt, nullopt, kNow + 2 * kDay}), "warning", "refresh"},
      {"under 10 % left", paired(kv::SubInfo{500, 410, 1000, nullopt}), "warning", "refresh"},
      {"refreshed two days ago", paired(nullopt, "2027-01-13T08:00:00Z"), "warning", "refresh"},
      {"never refreshed", paired(nullopt, ""), "warning", "refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HealthItem got = kv::api::judgeSubscription(c.state, kNow);
    EXPECT_EQ(got.id, "subscription");
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_EQ(got.action, c.action);
    EXPECT_FALSE(got.text.empty());
  }
}

TEST(HealthCheck, ExternalIPVerdicts) {
  EXPECT_EQ(kv::api::judgeVpnIP("198.51.100.20", "203.0.113.7", "", "").status, "ok");
  const HealthItem same = kv::api::judgeVpnIP("203.0.113.7", "203.0.113.7", "", "");
  EXPECT_EQ(same.status, "fault");
  EXPECT_EQ(same.action, "restart_core");
  EXPECT_EQ(kv::api::judgeVpnIP(std::nullopt, "203.0.113.7", "refused", "").status, "fault");
  EXPECT_EQ(kv::api::judgeVpnIP("198.51.100.20", std::nullopt, "", "timeout").status, "warning");
}

TEST(HealthCheck, FlashAndMemoryThresholds) {
  struct Case {
    HealthItem got;
    const char* status;
  };
  const Case cases[] = {
      {kv::api::judgeFlash(0), "fault"},           {kv::api::judgeFlash((1u << 20) - 1), "fault"},
      {kv::api::judgeFlash(1u << 20), "warning"},  {kv::api::judgeFlash((4u << 20) - 1), "warning"},
      {kv::api::judgeFlash(4u << 20), "ok"},       {kv::api::judgeMemory(128, 121), "fault"},
      {kv::api::judgeMemory(128, 120), "warning"}, {kv::api::judgeMemory(128, 113), "warning"},
      {kv::api::judgeMemory(128, 112), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got.text);
    EXPECT_EQ(c.got.status, c.status);
  }
  EXPECT_EQ(kv::api::judgeFlash(5u << 20).id, "flash");
  EXPECT_EQ(kv::api::judgeMemory(128, 1).id, "memory");
}

TEST(HealthCheck, ProxyPortOfTheProfile) {
  struct Case {
    const char* name;
    const char* profile;
    bool singbox;
    int want;
  };
  const Case cases[] = {
      {"mixed-port", "port: 7891\nmixed-port: 7890\n", false, 7890},
      {"port alone", "proxies:\n  - port: 443\nport: \"8080\"\n", false, 8080},
      {"nested ports only", "proxies:\n  - name: a\n    port: 443\n", false, 0},
      {"out of range", "mixed-port: 70000\n", false, 0},
      {"sing-box mixed inbound", R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen_port":2080}]})", true, 2080},
      {"sing-box without one", R"({"inbounds":[{"type":"tun","listen_port":5}]})", true, 0},
      {"sing-box not JSON", "mixed-port: 1", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::api::profileProxyPort(c.profile, c.singbox), c.want);
  }
}

TEST(HealthCheck, ReportLeavesOutTheSecretAndTheTokens) {
  kv::StateData s = paired(std::nullopt);
  s.FallbackSubURL = "http://mirror.example:8443/s/ZYXWVUTS98765432/clash?key=QWERTYUIOP";
  s.MihomoSecret = "0123456789abcdef01234567";
  const std::vector<HealthItem> items = {{"core", "ok", "Ядро запущено", ""}};
  const std::vector<std::string> logs = {
      "12:00:00 secret 0123456789abcdef01234567 in a line",
      "12:00:01 GET https://sub.example/s/ABCDEFGH12345678/router failed",
      "12:00:02 token alone ABCDEFGH12345678 and ZYXWVUTS98765432 and QWERTYUIOP",
  };
  const std::string report = kv::api::healthReport(items, logs, s);
  for (const char* secret : {"0123456789abcdef01234567", "ABCDEFGH12345678", "ZYXWVUTS98765432", "QWERTYUIOP"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in:\n" << report;
  }
  EXPECT_NE(report.find("[ok] core: Ядро запущено"), std::string::npos) << report;
  EXPECT_NE(report.find("in a line"), std::string::npos) << report;
}

}  // namespace
