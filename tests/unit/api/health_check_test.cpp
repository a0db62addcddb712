// The pure parts of the health check: the subscription's verdict, the
// external IP's verdict, the profile's proxy port and the redacted report.
#include "api/health_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

using kv::api::HealthItem;
using namespace std::chrono_literals;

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

// A gate a hanging probe or resolver waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(HealthCheck, ProbesPastTheDeadlineAreAnsweredLate) {
  auto gate = std::make_shared<Gate>();
  std::vector<HealthItem> items;
  {
    kv::api::ProbeRunner runner;
    std::vector<kv::api::ProbeRunner::Probe> probes = {
        {[] {
           return HealthItem{"quick", "ok", "ответила", ""};
         },
         kv::api::lateItem("quick", "Быстрая", 300ms)},
        {[gate] {
           gate->wait();
           return HealthItem{"hangs", "ok", "поздно", ""};
         },
         kv::api::lateItem("hangs", "Сервер провайдера", 300ms)},
        {[]() -> HealthItem { throw std::runtime_error("broken"); }, kv::api::lateItem("throws", "Ядро", 300ms)},
    };
    items = runner.run(std::move(probes), std::chrono::steady_clock::now() + 300ms);
    gate->release();  // the runner joins the late probe's thread at its end
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].status, "ok");
  EXPECT_EQ(items[0].text, "ответила");
  EXPECT_EQ(items[1].id, "hangs");
  EXPECT_EQ(items[1].status, "warning");
  EXPECT_EQ(items[1].text, "Сервер провайдера: нет ответа вовремя, проверка не уложилась в 0.3 с");
  EXPECT_EQ(items[2].id, "throws");
  EXPECT_EQ(items[2].status, "fault");
  EXPECT_EQ(items[2].text, "Проверка не удалась: broken");
}

TEST(HealthCheck, NameResolutionIsAbandonedAtItsLimit) {
  auto gate = std::make_shared<Gate>();
  struct Case {
    const char* name;
    kv::api::Resolver resolver;
    bool resolves;
    bool timedOut;
  } cases[] = {
      {"a numeric name", ::getaddrinfo, true, false},
      {"a name the resolver does not know",
       [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }, false, false},
      {"a resolver that never answers",
       [gate](const char* host, const char* port, const addrinfo* hints, addrinfo** found) {
         gate->wait();
         return ::getaddrinfo(host, port, hints, found);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = kv::api::resolveWithin("127.0.0.1", "443", 300ms, c.resolver);
    ASSERT_EQ(found.has_value(), c.resolves);
    if (c.resolves) {
      ASSERT_FALSE(found->empty());
      EXPECT_EQ(found->front().family, AF_INET);
    } else {
      EXPECT_EQ(found.error().kind == kv::ErrorKind::Timeout, c.timedOut) << found.error().text;
    }
  }
  gate->release();  // the abandoned worker ends and frees its answer
}

}  // namespace
