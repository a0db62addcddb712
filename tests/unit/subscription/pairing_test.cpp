#include "subscription/pairing.h"

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/platform.h"
#include "loopback.h"
#include "support/raw_http_server.h"
#include "support/tls.h"

namespace {

using subtest::EndpointsGuard;
using subtest::ScriptedServer;

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Points the provisioning hosts at two scripted loopback servers.
void useServers(const ScriptedServer& mirror, const ScriptedServer& main) {
  kv::endpoints().scheme = "http";
  kv::endpoints().mirrorHost = "127.0.0.1";
  kv::endpoints().mirrorPort = std::to_string(mirror.port());
  kv::endpoints().mainHost = main.hostPort();
}

TEST(ExchangePairCode, CodeLengthRuleAndRequestShape) {
  EndpointsGuard guard;
  ScriptedServer mirror([](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, R"({"ok":true,"sub_url":"https://x.example/s/1/router","account_label":"me"})");
  });
  ScriptedServer main([](const httplib::Request&, httplib::Response& res) { answer(res, 500, "{}"); });
  useServers(mirror, main);

  struct Case {
    const char* name;
    std::string code;
    std::string sent;  // empty: refused before any request
  };
  const Case cases[] = {
      {"blanks trimmed", " \t123456 \n", "123456"},
      {"four characters, letters pass", "abcd", "abcd"},
      {"twelve characters", "123456789012", "123456789012"},
      {"three characters", "123", ""},
      {"thirteen characters", "1234567890123", ""},
      {"blank only", "   ", ""},
      {"quote and backslash escaped", "ab\"c\\d", "ab\"c\\d"},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kv::ExchangePairCode(c.code);
    if (c.sent.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "введите 6-значный код из Telegram-бота");
      EXPECT_EQ(mirror.seen().size(), requests);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->SubURL, "https://x.example/s/1/router");
    EXPECT_EQ(r->AccountLabel, "me");
    EXPECT_TRUE(r->OK);
    ASSERT_EQ(mirror.seen().size(), ++requests);
    EXPECT_EQ(mirror.seen().back(), "POST /api/router/pair");
    const std::string body = mirror.body(requests - 1);
    // Members in this exact order, the code as a JSON string.
    EXPECT_EQ(body, "{\"code\":" + kv::Json(c.sent).dump() + ",\"platform\":" + kv::Json(kv::DetectPlatform()).dump() +
                        ",\"arch\":\"" + kv::kArch + "\"}");
    auto headers = mirror.headers(requests - 1);
    EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(headers.find("User-Agent")->second, "kelvanor-router/1.0");
  }
  EXPECT_TRUE(main.seen().empty());
}

TEST(ExchangePairCode, AnswersOfTheTwoHosts) {
  struct Case {
    const char* name;
    int mirrorStatus;  // 0: mirror unreachable
    std::string mirrorBody;
    int mainStatus;
    std::string mainBody;
    std::string wantSubURL;  // success when set
    std::string wantError;
    size_t wantMainRequests;
  };
  const Case cases[] = {
      {"status ignored when sub_url is set", 500, R"({"ok":false,"sub_url":"https://a/s/router"})", 200, "{}",
       "https://a/s/router", "", 0},
      {"service error shown unchanged, main not asked", 400, R"({"ok":false,"error":"Код не найден или истёк"})", 200,
       R"({"sub_url":"https://b/router"})", "", "Код не найден или истёк", 0},
      {"mirror without answer text falls to main", 502, "bad gateway", 200,
       R"({"ok":true,"sub_url":"https://main/s/router","account_label":"m"})", "https://main/s/router", "", 1},
      {"both refuse: main's status reported", 403, "{}", 404, "404 page not found", "", "код не принят (HTTP 404)", 1},
      {"mirror down, main non-JSON 404", 0, "", 404, "<html>nope</html>", "", "код не принят (HTTP 404)", 1},
      {"member of the wrong type still carries error", 200, R"({"ok":"yes","error":"занят"})", 200, "{}", "", "занят",
       0},
      {"sub_url of the wrong type is no success", 200, R"({"sub_url":5})", 200, R"({"error":"нет"})", "", "нет", 1},
      {"JSON list refused with status", 200, R"(["sub_url"])", 201, "[]", "", "код не принят (HTTP 201)", 1},
      {"keys matched ignoring case", 200, R"({"SUB_URL":"https://c/router"})", 500, "", "https://c/router", "", 0},
      {"nested too deeply: undecodable, whatever it carries", 200,
       R"({"sub_url":"https://d/router","x":)" + std::string(4000, '[') + std::string(4000, ']') + "}", 404, "", "",
       "код не принят (HTTP 404)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointsGuard guard;
    ScriptedServer mirror(
        [&](const httplib::Request&, httplib::Response& res) { answer(res, c.mirrorStatus, c.mirrorBody); });
    ScriptedServer main(
        [&](const httplib::Request&, httplib::Response& res) { answer(res, c.mainStatus, c.mainBody); });
    useServers(mirror, main);
    if (c.mirrorStatus == 0) kv::endpoints().mirrorPort = std::to_string(kvtest::freePort());

    auto r = kv::ExchangePairCode("482915");
    if (!c.wantSubURL.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->SubURL, c.wantSubURL);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.wantError);
    }
    EXPECT_EQ(main.seen().size(), c.wantMainRequests);
  }
}

TEST(ExchangePairCode, BothHostsDownGivesMainHostsTransportError) {
  EndpointsGuard guard;
  kv::endpoints().scheme = "http";
  kv::endpoints().mirrorHost = "127.0.0.1";
  kv::endpoints().mirrorPort = std::to_string(kvtest::freePort());
  kv::endpoints().mainHost = "127.0.0.1:" + std::to_string(kvtest::freePort());
  auto r = kv::ExchangePairCode("123456");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Post \"http://" + kv::endpoints().mainHost + "\": ")) << r.error().text;
}

TEST(ExchangePairCode, AnswerReadUpToTheCap) {
  EndpointsGuard guard;
  // A valid answer padded past 64 KiB is cut and no longer decodes.
  std::string big = R"({"sub_url":"https://big/router","pad":")" + std::string(70 * 1024, 'x') + "\"}";
  ScriptedServer mirror([&](const httplib::Request&, httplib::Response& res) { answer(res, 200, big); });
  ScriptedServer main([&](const httplib::Request&, httplib::Response& res) { answer(res, 418, "{}"); });
  useServers(mirror, main);
  auto r = kv::ExchangePairCode("123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "код не принят (HTTP 418)");
  EXPECT_EQ(main.seen().size(), 1u);
}

TEST(ExchangePairCode, ReadErrorAfterTheHeadersIsNotReported) {
  EndpointsGuard guard;
  // The answer is whole but the connection is reset before the announced
  // length: what arrived is decoded.
  const std::string answerBody = R"({"ok":true,"sub_url":"https://x.example/s/a/router","account_label":"L"})";
  kvtest::RawHttpServer mirror([&](const std::string&) {
    return kvtest::RawHttpServer::Answer{kvtest::RawHttpServer::head(200, answerBody.size() + 100) + answerBody,
                                         kvtest::RawHttpServer::End::Reset};
  });
  ScriptedServer main([](const httplib::Request&, httplib::Response& res) { answer(res, 418, "{}"); });
  kv::endpoints().scheme = "http";
  kv::endpoints().mirrorHost = "127.0.0.1";
  kv::endpoints().mirrorPort = std::to_string(mirror.port());
  kv::endpoints().mainHost = main.hostPort();
  auto r = kv::ExchangePairCode("123456");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->SubURL, "https://x.example/s/a/router");
  EXPECT_EQ(r->AccountLabel, "L");
  EXPECT_TRUE(main.seen().empty());
}

class PairingOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = kvtest::makeTestCerts(dir_.path());
    provider_ = std::make_unique<subtest::FakeProvider>(
        std::vector<std::string>{"--cert", certs_.certPem, "--key", certs_.keyPem});
    ASSERT_FALSE(provider_->url().empty()) << provider_->output();
    kv::endpoints().scheme = "https";
    kv::endpoints().mirrorHost = "127.0.0.1";
    kv::endpoints().mirrorPort = provider_->port();
    kv::endpoints().mainHost = "127.0.0.1:" + std::to_string(kvtest::freePort());  // nothing listens
  }
  EndpointsGuard guard_;
  kvtest::TempDir dir_;
  kvtest::TestCerts certs_;
  std::unique_ptr<subtest::FakeProvider> provider_;
};

TEST_F(PairingOverTLS, TrustedTestCA) {
  kv::endpoints().extraCAFile = certs_.caPem;
  auto r = kv::ExchangePairCode("482915");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->SubURL, provider_->url() + "/s/demo/router");
  EXPECT_EQ(r->AccountLabel, "demo@kelvanor");
}

TEST_F(PairingOverTLS, UntrustedCertificateRefused) {
  kvtest::TempDir other;
  kv::endpoints().extraCAFile = kvtest::makeTestCerts(other.path()).caPem;  // a CA that did not sign it
  kv::endpoints().mainHost = provider_->hostPort();  // both hosts present the untrusted certificate
  auto r = kv::ExchangePairCode("482915");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Post \"https://" + provider_->hostPort() + "\": ")) << r.error().text;
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
}

}  // namespace

namespace {

TEST(NormalizeRouterSubURL, Table) {
  EndpointsGuard guard;
  kv::endpoints().mirrorHost = "direct.kelvanor.test";
  kv::endpoints().mirrorPort = "8443";
  kv::endpoints().mainHost = "kelvanor.test";

  struct Case {
    const char* name;
    std::string raw;
    std::string primary;
    std::string fallback;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "  \t\n", "", "", "ссылка подписки пуста"},
      {"no scheme", "kelvanor.test/s/abc", "", "", "ссылка должна начинаться с https://"},
      {"scheme in capitals", "HTTPS://kelvanor.test/s/abc", "", "", "ссылка должна начинаться с https://"},
      {"other scheme", "ftp://kelvanor.test/s/abc", "", "", "ссылка должна начинаться с https://"},
      {"empty host", "https:///s/abc", "", "", "некорректный URL подписки"},
      {"blank inside", "https://host.example/s/a b", "", "", "некорректный URL подписки"},
      {"bad port", "https://host.example:99999/s", "", "", "некорректный URL подписки"},
      {"main host: primary on mirror, fallback on main", " https://kelvanor.test/s/abc/?t=1&x=%2F#frag ",
       "https://direct.kelvanor.test:8443/s/abc/router?t=1&x=%2F#frag",
       "https://kelvanor.test/s/abc/router?t=1&x=%2F#frag", ""},
      {"main host in capitals compared lower-cased", "https://KELVANOR.test/s/abc",
       "https://direct.kelvanor.test:8443/s/abc/router", "https://KELVANOR.test/s/abc/router", ""},
      {"mirror with port keeps path, fallback on main without port", "https://direct.kelvanor.test:8443/s/abc/clash/",
       "https://direct.kelvanor.test:8443/s/abc/clash", "https://kelvanor.test/s/abc/clash", ""},
      {"mirror without port", "https://direct.kelvanor.test/s/abc/router-singbox///",
       "https://direct.kelvanor.test/s/abc/router-singbox", "https://kelvanor.test/s/abc/router-singbox", ""},
      {"main host with explicit port not rewritten", "https://kelvanor.test:443/s/abc",
       "https://kelvanor.test:443/s/abc/router", "", ""},
      {"plain http on main keeps http", "http://kelvanor.test/s/abc", "http://direct.kelvanor.test:8443/s/abc/router",
       "http://kelvanor.test/s/abc/router", ""},
      {"no path gets /router", "https://other.example", "https://other.example/router", "", ""},
      {"other host keeps its case", "https://Other.Example/sub/router-vless", "https://Other.Example/sub/router-vless",
       "", ""},
      {"ending only as a suffix of a segment", "https://other.example/myrouter",
       "https://other.example/myrouter/router", "", ""},
      {"user info kept", "https://u:p@other.example/x", "https://u:p@other.example/x/router", "", ""},
      // The path's escapes stay exactly as pasted: a provider may compare raw tokens.
      {"escapes keep their case", "https://other.example/s/AbC%3D%3D", "https://other.example/s/AbC%3D%3D/router", "",
       ""},
      {"lower-case escapes stay lower-case", "https://other.example/s/a%2fb%3d/",
       "https://other.example/s/a%2fb%3d/router", "", ""},
      {"escapes on the mirror and in the fallback", "https://direct.kelvanor.test:8443/s/x%2B%2F/clash",
       "https://direct.kelvanor.test:8443/s/x%2B%2F/clash", "https://kelvanor.test/s/x%2B%2F/clash", ""},
      {"escapes on the main host", "https://kelvanor.test/s/%7Eme%3D",
       "https://direct.kelvanor.test:8443/s/%7Eme%3D/router", "https://kelvanor.test/s/%7Eme%3D/router", ""},
      {"query after an escaped path", "https://other.example/s/a%3D?t=%3D", "https://other.example/s/a%3D/router?t=%3D",
       "", ""},
      // The mirror is its host name exactly (any port or none), never a prefix of another name.
      {"mirror name as a prefix of another host", "https://direct.kelvanor.test.evil.example/s/abc",
       "https://direct.kelvanor.test.evil.example/s/abc/router", "", ""},
      {"mirror name glued to another", "https://direct.kelvanor.testevil/s/abc",
       "https://direct.kelvanor.testevil/s/abc/router", "", ""},
      {"mirror on another port", "https://direct.kelvanor.test:9443/s/abc",
       "https://direct.kelvanor.test:9443/s/abc/router", "https://kelvanor.test/s/abc/router", ""},
      {"mirror in capitals", "https://DIRECT.Kelvanor.TEST/s/abc", "https://DIRECT.Kelvanor.TEST/s/abc/router",
       "https://kelvanor.test/s/abc/router", ""},
      {"main host as a prefix of another host", "https://kelvanor.test.evil.example/s/abc",
       "https://kelvanor.test.evil.example/s/abc/router", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kv::NormalizeRouterSubURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << r->primary;
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->primary, c.primary);
    EXPECT_EQ(r->fallback, c.fallback);
  }
}

}  // namespace
