// Profile downloads against the fake-provider process and scripted servers.
#include <gtest/gtest.h>

#include "loopback.h"
#include "subscription/mihomo_profile.h"
#include "subscription/singbox_profile.h"

namespace {

using subtest::FakeProvider;
using subtest::ScriptedServer;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fake_.url().empty()) << fake_.output(); }
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::string all = kvtest::readText(record_.file("rec"));
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(all.substr(at, nl - at));
    }
    return lines;
  }
  kvtest::TempDir record_;
  FakeProvider fake_{{"--record", record_.file("rec")}};
};

TEST_F(FetchTest, MihomoCandidates) {
  const std::string u = fake_.url();
  const std::string fixture = kvtest::fixture("subscription/mihomo_profile.yaml");
  struct Case {
    const char* name;
    std::string primary, fallback;
    std::string wantSource;  // success when set
    std::string wantError;
    std::vector<std::string> wantRequests;
  };
  const Case cases[] = {
      {"fallback after a 404",
       u + "/s/missing/router",
       u + "/s/ok/router",
       u + "/s/ok/router",
       "",
       {"GET /s/missing/router ", "GET /s/ok/router "}},
      {"equal URLs make one request",
       u + "/s/missing/router",
       u + "/s/missing/router",
       "",
       "HTTP 404 от " + u,
       {"GET /s/missing/router "}},
      {"primary wins", u + "/s/a/clash", u + "/s/b/router", u + "/s/a/clash", "", {"GET /s/a/clash "}},
      {"HTML page",
       u + "/s/html/router",
       "",
       "",
       "сервер вернул HTML вместо YAML-конфигурации",
       {"GET /s/html/router "}},
      {"short body", u + "/s/short/router", "", "", "конфиг слишком короткий или пустой", {"GET /s/short/router "}},
      {"last error wins",
       u + "/s/short/router",
       u + "/s/missing/router-vless",
       "",
       "HTTP 404 от " + u,
       {"GET /s/short/router ", "GET /s/missing/router-vless "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record_.file("rec").c_str());
    auto r = kv::FetchSubscriptionYAML(c.primary, c.fallback);
    if (!c.wantSource.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->sourceURL, c.wantSource);
      EXPECT_EQ(r->body, fixture);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.wantError);
    }
    EXPECT_EQ(recorded(), c.wantRequests);
  }
}

TEST_F(FetchTest, MihomoHugeBodyCutAtFourMiB) {
  auto r = kv::FetchSubscriptionYAML(fake_.url() + "/s/huge/router", "");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 4u << 20);
  EXPECT_TRUE(r->body.starts_with(kvtest::fixture("subscription/mihomo_profile.yaml")));
}

TEST_F(FetchTest, SingboxCandidates) {
  const std::string u = fake_.url();
  const std::string fixture = kvtest::fixture("subscription/sing-box_profile.json");
  struct Case {
    const char* name;
    std::string primary, fallback;
    std::string wantSource;
    std::string wantError;
    std::vector<std::string> wantRequests;
  };
  const Case cases[] = {
      {"router ending converted on both",
       u + "/s/missing/router",
       u + "/s/ok/router",
       u + "/s/ok/router-singbox",
       "",
       {"GET /s/missing/router-singbox ", "GET /s/ok/router-singbox "}},
      {"equal before conversion: one request",
       u + "/s/missing/router",
       u + "/s/missing/router",
       "",
       "HTTP 404 от " + u,
       {"GET /s/missing/router-singbox "}},
      {"router-vless fetched as given",
       u + "/s/a/router-vless",
       "",
       "",
       "некорректный JSON sing-box: ",
       {"GET /s/a/router-vless "}},
      {"short body",
       u + "/s/short/router-singbox",
       "",
       "",
       "JSON-конфиг sing-box пустой",
       {"GET /s/short/router-singbox "}},
      {"huge body cut and refused",
       u + "/s/huge/router",
       "",
       "",
       "некорректный JSON sing-box: ",
       {"GET /s/huge/router-singbox "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record_.file("rec").c_str());
    auto r = kv::FetchSubscriptionSingbox(c.primary, c.fallback);
    if (!c.wantSource.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->sourceURL, c.wantSource);
      EXPECT_EQ(r->body, fixture);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text.starts_with(c.wantError)) << r.error().text;
    }
    EXPECT_EQ(recorded(), c.wantRequests);
  }
}

TEST(FetchHeaders, EachKindSendsItsOwnHeaders) {
  ScriptedServer server([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  (void)kv::FetchSubscriptionYAML(server.base() + "/s/router", "");
  (void)kv::FetchSubscriptionSingbox(server.base() + "/s/router", "");
  ASSERT_EQ(server.seen().size(), 2u);
  auto yaml = server.headers(0);
  EXPECT_EQ(yaml.find("User-Agent")->second, "mihomo/1.19.0 kelvanor-router/1.0");
  EXPECT_EQ(yaml.find("Accept")->second, "text/yaml, text/plain, */*");
  auto box = server.headers(1);
  EXPECT_EQ(box.find("User-Agent")->second, "sing-box/1.10.7 kelvanor-router/1.0");
  EXPECT_EQ(box.count("Accept"), 0u);
  EXPECT_EQ(server.seen()[1], "GET /s/router-singbox");
}

TEST(FetchTransport, FailureTexts) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(kvtest::freePort());
  const std::string url = origin + "/s/Tok3nXYZ/router?key=Tok3nXYZ";
  auto y = kv::FetchSubscriptionYAML(url, "");
  ASSERT_FALSE(y);
  // mihomo names the server ahead of the client's own text; neither names
  // the link's path or query, which carry the account's token.
  EXPECT_TRUE(y.error().text.starts_with(origin + ": Get \"" + origin + "\": ")) << y.error().text;
  EXPECT_EQ(y.error().text.find("Tok3nXYZ"), std::string::npos) << y.error().text;

  auto s = kv::FetchSubscriptionSingbox(origin + "/s/Tok3nXYZ/router", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("Get \"" + origin + "\": ")) << s.error().text;
  EXPECT_EQ(s.error().text.find("Tok3nXYZ"), std::string::npos) << s.error().text;
}

TEST(FetchStatus, ErrorNamesTheServerOnly) {
  ScriptedServer server([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const std::string link = "http://user:pa55@" + server.hostPort() + "/s/Tok3nXYZ/router?t=Tok3nXYZ#Tok3nXYZ";
  auto y = kv::FetchSubscriptionYAML(link, "");
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().text, "HTTP 404 от " + server.base());
  auto s = kv::FetchSubscriptionSingbox(link, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "HTTP 404 от " + server.base());
}

}  // namespace
