// The controller client against a recording loopback controller (exact
// requests, status codes) and against the fake core as a real process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/endpoints.h"
#include "core/json_util.h"
#include "proxy/mihomo_manager.h"
#include "proxy_test_util.h"
#include "support/raw_http_server.h"

namespace {

template <class T>
kv::Status asStatus(const kv::Result<T>& r) {
  if (r) return {};
  return kv::fail(r.error());
}

struct Seen {
  std::string method, target, body;
  std::optional<std::string> authorization, contentType;
};

// Answers every request with the configured status and body and keeps what
// it was sent.
class RecordingController {
 public:
  RecordingController() {
    // Plain handlers rather than a pre-routing hook: only they see the body.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.method, req.target, req.body, std::nullopt, std::nullopt};
      if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
      if (req.has_header("Content-Type")) s.contentType = req.get_header_value("Content-Type");
      seen_.push_back(s);
      res.status = status_;
      if (!body_.empty()) res.set_content(body_, "application/json");
    };
    srv_.Get(".*", record);
    srv_.Put(".*", record);
    srv_.Patch(".*", record);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    kvtest::waitFor([this] { return srv_.is_running(); });
  }
  ~RecordingController() {
    srv_.stop();
    thread_.join();
  }
  void answer(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  int port_ = 0;
};

class Client : public ::testing::Test {
 protected:
  // A manager that takes the recording controller for its core's.
  kv::MihomoManager& with(const std::string& addr, const std::string& secret = "s3cret") {
    managers_.push_back(std::make_unique<kv::MihomoManager>("mihomo", "/bin/core", "/tmp", addr, secret));
    kvproxytest::standIn(*managers_.back());
    return *managers_.back();
  }
  std::vector<std::unique_ptr<kv::MihomoManager>> managers_;
  RecordingController ctl;
};

TEST_F(Client, RequestLineAndHeaders) {
  ctl.answer(204);
  auto& m = with(ctl.addr());
  ASSERT_TRUE(m.SetMode({"global"}));
  Seen s = ctl.last();
  EXPECT_EQ(s.method, "PATCH");
  EXPECT_EQ(s.target, "/configs");
  EXPECT_EQ(s.body, R"({"mode":"global"})");
  EXPECT_EQ(s.authorization, "Bearer s3cret");
  EXPECT_EQ(s.contentType, "application/json");

  ctl.answer(200);
  auto& open = with("http://" + ctl.addr(), "");
  EXPECT_TRUE(open.IsRunning());
  s = ctl.last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/version");
  EXPECT_EQ(s.authorization, std::nullopt);  // empty secret: no header at all
  EXPECT_EQ(s.contentType, std::nullopt);    // no body: no content type
}

TEST_F(Client, ModeBodies) {
  ctl.answer(204);
  auto& m = with(ctl.addr());
  for (const char* mode : {"smart", "game", "whitelist", "global"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(m.SetMode({mode}));
    EXPECT_EQ(ctl.last().body, std::string(mode) == "global" ? R"({"mode":"global"})" : R"({"mode":"rule"})");
  }
}

TEST_F(Client, SelectAndPingRequests) {
  auto& m = with(ctl.addr());
  ctl.answer(204);
  ASSERT_TRUE(m.SelectProxy(kv::kTargetGroup, "🇳🇱 <NL> & \"x\""));
  Seen s = ctl.last();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.target, "/proxies/%F0%9F%9A%80%20KELVANOR%20VPN");
  EXPECT_EQ(s.contentType, "application/json");
  auto body = kv::parseJSON(s.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, kv::Json({{"name", "🇳🇱 <NL> & \"x\""}}));

  const std::string saved = kv::endpoints().connectivityURL;
  kv::endpoints().connectivityURL = "http://check.example/generate_204";
  ctl.answer(200, R"({"NL":55})");
  auto delays = m.PingGroup("a/b c");
  kv::endpoints().connectivityURL = saved;
  ASSERT_TRUE(delays) << delays.error().text;
  EXPECT_EQ(*delays, (std::map<std::string, long long>{{"NL", 55}}));
  s = ctl.last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/group/a%2Fb%20c/delay?timeout=3500&url=http%3A%2F%2Fcheck.example%2Fgenerate_204");
  EXPECT_EQ(s.contentType, std::nullopt);
}

// sing-box tests its own default URL when it is handed a plain-http one.
TEST(ConnectivityURL, IsHTTPS) { EXPECT_TRUE(kv::endpoints().connectivityURL.starts_with("https://")); }

TEST_F(Client, StatusCodes) {
  auto& m = with(ctl.addr());
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<kv::Status()> call;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"mode 204", 204, "", [&] { return m.SetMode({"smart"}); }, ""},
      {"mode 299", 299, "", [&] { return m.SetMode({"smart"}); }, ""},
      {"mode 300", 300, "", [&] { return m.SetMode({"smart"}); }, "mihomo /configs returned 300"},
      {"mode 400", 400, R"({"message":"Body invalid"})", [&] { return m.SetMode({"smart"}); },
       "mihomo /configs returned 400"},
      {"proxies 204", 204, "", [&] { return asStatus(m.GetMainProxies()); }, "mihomo /proxies HTTP 204"},
      {"proxies 201", 201, R"({"proxies":{}})", [&] { return asStatus(m.GetMainProxies()); },
       "mihomo /proxies HTTP 201"},
      {"select 204", 204, "", [&] { return m.SelectProxy("g", "p"); }, ""},
      {"select 404", 404, R"({"message":"Resource not found"})", [&] { return m.SelectProxy("g", "p"); },
       "mihomo select returned 404"},
      {"ping 504: no member answered (mihomo)", 504, R"({"message":"get delay: all proxies timeout"})",
       [&] { return asStatus(m.PingGroup("g")); }, "ни один сервер группы «g» не ответил на проверку за 3,5 с"},
      {"ping 200 without members: no member answered (sing-box)", 200, "{}", [&] { return asStatus(m.PingGroup("g")); },
       "ни один сервер группы «g» не ответил на проверку за 3,5 с"},
      {"ping 503", 503, R"({"message":"x"})", [&] { return asStatus(m.PingGroup("g")); }, "mihomo ping returned 503"},
      {"ping not integers", 200, R"({"NL":"fast"})", [&] { return asStatus(m.PingGroup("g")); },
       "decode mihomo ping: delay of NL is not an integer"},
      // Valid documents padded past the 2 MiB cap: the cut text would still
      // parse, so only the cut itself can refuse it.
      {"proxies cut at the cap", 200,
       R"({"proxies":{"K":{"type":"Selector","now":"a","all":["a"]},"a":{"type":"Vless"}}})" +
           std::string((2u << 20) + 16, ' '),
       [&] { return asStatus(m.GetMainProxies()); }, "decode mihomo /proxies: answer larger than 2097152 bytes"},
      {"ping cut at the cap", 200, R"({"NL":87})" + std::string((2u << 20) + 16, ' '),
       [&] { return asStatus(m.PingGroup("g")); }, "decode mihomo ping: answer larger than 2097152 bytes"},
      {"proxies nested too deeply", 200,
       R"({"proxies":{"K":{"type":"Selector","now":"a","all":["a"]}},"x":)" + std::string(300, '[') +
           std::string(300, ']') + "}",
       [&] { return asStatus(m.GetMainProxies()); },
       "decode mihomo /proxies: json: document nested deeper than " + std::to_string(kv::kMaxJSONDepth) + " levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl.answer(c.status, c.body);
    auto st = c.call();
    EXPECT_EQ(kv::errString(st), c.wantErr);
  }
  for (int status : {200, 204, 401, 500}) {
    SCOPED_TRACE(status);
    ctl.answer(status);
    EXPECT_EQ(m.IsRunning(), status == 200);
  }
}

TEST_F(Client, AnAnswerNamingOneBigMemberOverAndOverCostsAboutItsOwnSize) {
  // Just under the cap: a member of a 1 MB type, named 260,000 times by the
  // selector. Copied per mention, that is some 260 GB.
  std::string answer =
      R"({"proxies":{"b":{"type":")" + std::string(1'000'000, 'T') + R"("},"K":{"type":"Selector","now":"b","all":[)";
  for (int i = 0; i < 260'000; ++i) answer += i == 0 ? R"("b")" : R"(,"b")";
  answer += "]}}}";
  ASSERT_LT(answer.size(), 2u << 20);
  ctl.answer(200, answer);
  auto& m = with(ctl.addr());
  auto group = m.GetMainProxies();
  ASSERT_TRUE(group) << group.error().text;
  ASSERT_EQ(group->Proxies.size(), 1u);
  EXPECT_EQ(group->Proxies[0].Name, "b");
  EXPECT_EQ(group->Proxies[0].Type.size(), 1'000'000u);
  size_t held = group->Group.size() + group->Now.size();
  for (const auto& p : group->Proxies) held += p.Name.size() + p.Type.size();
  EXPECT_LE(held, answer.size());
}

TEST_F(Client, RedirectsAreAnswersNotWaysOn) {
  // The controller is the agent's own local address: a redirect to anywhere
  // else (here another controller that would answer well) is not followed.
  RecordingController elsewhere;
  elsewhere.answer(200, R"({"proxies":{"K":{"type":"Selector","now":"a","all":["a"]},"a":{"type":"Vless"}}})");
  kvtest::RawHttpServer redirecting([&](const std::string&) {
    return kvtest::RawHttpServer::Answer{
        kvtest::RawHttpServer::head(302, 0, "Location: http://" + elsewhere.addr() + "/proxies\r\n")};
  });
  auto& m = with(redirecting.hostPort());
  EXPECT_EQ(kv::errString(asStatus(m.GetMainProxies())), "mihomo /proxies HTTP 302");
  EXPECT_EQ(kv::errString(m.SetMode({"smart"})), "mihomo /configs returned 302");
  EXPECT_FALSE(m.IsRunning());
  EXPECT_FALSE(m.LookAtCore().running);
  EXPECT_EQ(elsewhere.count(), 0u);
  EXPECT_GE(redirecting.requests().size(), 4u);
}

TEST(ClientTransport, FailuresComeBackUnchanged) {
  const int port = kvtest::freePort();  // nobody listens here
  kv::MihomoManager m("mihomo", "/bin/core", "/tmp", "127.0.0.1:" + std::to_string(port), "s");
  kvproxytest::standIn(m);
  EXPECT_FALSE(m.IsRunning());
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto st = m.SetMode({"smart"});
  ASSERT_FALSE(st);
  // Error texts name the controller by scheme, host and port only.
  EXPECT_TRUE(st.error().text.starts_with("Patch \"" + url + "\": ")) << st.error().text;
  auto group = m.GetMainProxies();
  ASSERT_FALSE(group);
  EXPECT_TRUE(group.error().text.starts_with("Get \"" + url + "\": ")) << group.error().text;

  // A capitalised scheme is not recognised, so the URL cannot be used.
  kv::MihomoManager caps("mihomo", "/bin/core", "/tmp", "HTTP://127.0.0.1:" + std::to_string(port), "");
  kvproxytest::standIn(caps);
  EXPECT_FALSE(caps.IsRunning());
  auto sel = caps.SelectProxy("g", "p");
  ASSERT_FALSE(sel);
  // ("http://" + "HTTP://127.0.0.1:N/proxies/g", cut at its first slash)
  EXPECT_TRUE(sel.error().text.starts_with("Put \"http://HTTP:\": ")) << sel.error().text;
}

// The whole client against the fake core, with the secret the profile sets.
class AgainstFakeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    kvproxytest::standIn(m);  // the core is the test's child, not the manager's
    kvtest::writeText(tmp.file("config.yaml"), kvproxytest::mihomoProfile(port, "topsecret"));
    core = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_FAKE_fake_core, "-d", tmp.path(), "-f", tmp.file("config.yaml")},
        std::map<std::string, std::string>{{"FAKE_CORE_RECORD", tmp.file("rec")}});
    ASSERT_TRUE(kvtest::waitFor([&] { return m.IsRunning(); })) << core->output();
  }
  kvtest::TempDir tmp;
  int port = kvtest::freePort();
  kv::MihomoManager m{"mihomo", "/bin/core", tmp.path(), "127.0.0.1:" + std::to_string(port), "topsecret"};
  std::unique_ptr<kvtest::Child> core;
};

TEST_F(AgainstFakeCore, ListSelectPingAndMode) {
  auto group = m.GetMainProxies();
  ASSERT_TRUE(group) << group.error().text;
  EXPECT_EQ(group->Group, kv::kTargetGroup);
  EXPECT_EQ(group->Now, "🇳🇱 Нидерланды");
  ASSERT_EQ(group->Proxies.size(), 2u);
  EXPECT_EQ(group->Proxies[1].Name, "Авто | Быстрый");
  EXPECT_EQ(group->Proxies[1].Type, "Vless");
  EXPECT_GT(group->Proxies[1].DelayMs, 0);

  ASSERT_TRUE(m.SelectProxy(kv::kTargetGroup, "Авто | Быстрый"));
  EXPECT_EQ(m.GetMainProxies()->Now, "Авто | Быстрый");
  EXPECT_EQ(kv::errString(m.SelectProxy(kv::kTargetGroup, "nobody")), "mihomo select returned 400");
  EXPECT_EQ(kv::errString(m.SelectProxy("no such group", "x")), "mihomo select returned 404");

  auto delays = m.PingGroup(kv::kTargetGroup);
  ASSERT_TRUE(delays) << delays.error().text;
  EXPECT_EQ(delays->size(), 2u);
  EXPECT_EQ(delays->at("Авто | Быстрый"), group->Proxies[1].DelayMs);

  EXPECT_TRUE(m.SetMode({"whitelist"}));
  EXPECT_TRUE(m.SetMode({"global"}));

  auto rec = kvproxytest::readLines(tmp.file("rec"));
  EXPECT_EQ(std::count(rec.begin(), rec.end(), "PATCH /configs"), 2);
  EXPECT_EQ(std::count(rec.begin(), rec.end(), "PUT /proxies/%F0%9F%9A%80%20KELVANOR%20VPN"), 2);
}

TEST_F(AgainstFakeCore, WrongOrMissingSecretIsNotRunning) {
  for (const char* secret : {"wrong", ""}) {
    SCOPED_TRACE(secret);
    kv::MihomoManager other("mihomo", "/bin/core", tmp.path(), m.ControllerAddr, secret);
    kvproxytest::standIn(other);
    EXPECT_FALSE(other.IsRunning());
    EXPECT_EQ(kv::errString(other.SetMode({"smart"})), "mihomo /configs returned 401");
  }
}

}  // namespace

namespace {

TEST(FakeCoreRefusing, EveryCallFailsWithItsStatusText) {
  kvtest::TempDir tmp;
  const int port = kvtest::freePort();
  kvtest::writeText(tmp.file("config.yaml"), kvproxytest::mihomoProfile(port, ""));
  kvtest::Child core({KV_FAKE_fake_core, "-d", tmp.path(), "-f", tmp.file("config.yaml")}, {{"FAKE_CORE_REFUSE", "1"}});
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/version").status == 500; })) << core.output();

  kv::MihomoManager m("mihomo", "/bin/core", tmp.path(), "127.0.0.1:" + std::to_string(port), "");
  kvproxytest::standIn(m);
  EXPECT_FALSE(m.IsRunning());
  EXPECT_EQ(kv::errString(m.SetMode({"smart"})), "mihomo /configs returned 500");
  EXPECT_EQ(kv::errString(asStatus(m.GetMainProxies())), "mihomo /proxies HTTP 500");
  EXPECT_EQ(kv::errString(m.SelectProxy(kv::kTargetGroup, "x")), "mihomo select returned 500");
  EXPECT_EQ(kv::errString(asStatus(m.PingGroup(kv::kTargetGroup))), "mihomo ping returned 500");
}

}  // namespace
