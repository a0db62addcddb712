// Metrics, diagnostics, the IP check, self-update, Wi-Fi and reboot through
// the API of an in-process agent. uci, wifi and reboot are recording fakes
// first on PATH; the mirror and the IP-check service are loopback servers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "core/endpoints.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "core/process.h"
#include "harness.h"
#include "provider_process.h"
#include "router/self_update.h"
#include "support/raw_http_server.h"
#include "support/tls.h"
#include "unit/router/fs_root_guard.h"

namespace {

using kvtest::Agent;
using kvtest::ProviderProcess;

// The exact error reply body: {"error": text} encoded as JSON plus the trailing newline the API
// writes.
std::string errorBody(const std::string& text) { return kv::encodeJSON(kv::Json{{"error", text}}) + "\n"; }

// The router files come from the fixture root installed by FsRootGuard, so every figure in the
// body is fixed and compared byte for byte.
TEST(MetricsAPI, ReadsTheRouterFiles) {
  kvtest::FsRootGuard guard(kvtest::routerFixtureRoot());
  Agent a;
  auto r = a.get("/api/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"uptime_sec":93784,"mem_total_mb":240,"mem_used_mb":120,"mem_pct":50,"load_avg":"0.42 0.37 0.31",)"
            R"("temp_c":52,"rx_bytes":777000000,"tx_bytes":111000000,"active_connections":0,"core_type":"mihomo"})"
            "\n");
  // The metrics are read-only, so POST gets 405.
  EXPECT_EQ(a.post("/api/metrics", "").status, 405);
}

// GET and POST, even with a garbage body, must give the same diagnostics.
TEST(DiagnosticsAPI, AnyMethodSameShape) {
  kvtest::FsRootGuard guard(kvtest::routerFixtureRoot());
  Agent a;
  // The summary's uptime is the agent's own: whole seconds since its start.
  const auto withoutUptime = [](const std::string& body) {
    // Removes uptime_s only when it is a non-negative integer. Any other value leaves the body as
    // is, so the comparison fails and shows it.
    auto doc = kv::parseJSON(body);
    if (!doc || !(*doc)["summary"]["uptime_s"].is_number_integer() || (*doc)["summary"]["uptime_s"] < 0) return body;
    (*doc)["summary"].erase("uptime_s");
    return doc->dump();
  };
  const std::string want =
      std::string(R"({"arch":")") + kv::kArch +
      R"(","core_running":false,"core_version":"mihomo v1.19.0","logs":[],"platform":"openwrt",)"
      R"("summary":{"core":"mihomo","core_version":"mihomo v1.19.0","platform":"openwrt","version":")" +
      kv::kAgentVersion + R"("}})";
  EXPECT_EQ(withoutUptime(a.get("/api/diagnostics").body), want);
  EXPECT_EQ(withoutUptime(a.post("/api/diagnostics", "garbage").body), want);
  for (int i = 0; i < 45; ++i) a.mihomo->appendLog("line " + std::to_string(i));
  auto doc = kv::parseJSON(a.get("/api/diagnostics").body);
  ASSERT_TRUE(doc);
  const auto& logs = (*doc)["logs"];
  ASSERT_EQ(logs.size(), 40u);
  EXPECT_TRUE(logs.front().get<std::string>().ends_with("line 5"));
  EXPECT_TRUE(logs.back().get<std::string>().ends_with("line 44"));
}

// A loopback IP-check service answering every request with one scripted reply.
class IPCheckService : public ::testing::Test {
 protected:
  // The handler records the request target and replies with whatever status and body the current
  // case has set.
  void SetUp() override {
    svr.Get("/json/", [this](const httplib::Request& req, httplib::Response& res) {
      query = req.target;
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binds a free loopback port and waits until the server runs before the agent is pointed at
    // it.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    ASSERT_TRUE(kvtest::waitFor([this] { return svr.is_running(); }));
    saved = kv::endpoints();
    kv::endpoints().ipCheckHost = "127.0.0.1:" + std::to_string(port);
  }
  // Restores the endpoints before stopping the server, then joins its thread so no handler
  // outlives the fixture.
  void TearDown() override {
    kv::endpoints() = saved;
    svr.stop();
    thread.join();
  }

  httplib::Server svr;
  std::thread thread;
  int port = 0;
  kv::Endpoints saved;
  int status = 200;
  std::string body;
  std::string query;
};

TEST_F(IPCheckService, Replies) {
  Agent a;
  // A reply of over 9000 bytes, beyond the 8192-byte limit the agent reads.
  std::string big = R"({"query":"203.0.113.9","isp":")" + std::string(9000, 'x') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    int wantStatus;
    std::string want;
  } cases[] = {
      {"values copied with their types", 200,
       R"({"status":"success","country":"Нидерланды","city":"Amsterdam","isp":7,"query":"203.0.113.9"})", 200,
       R"({"city":"Amsterdam","country":"Нидерланды","ip":"203.0.113.9","isp":7,"ok":true})"},
      {"missing keys are null, status 500 not examined", 500, R"({"status":"fail","query":{"a":[1,2]}})", 200,
       R"({"city":null,"country":null,"ip":{"a":[1,2]},"isp":null,"ok":true})"},
      {"not JSON", 200, "<html>busy</html>", 502, R"({"error":"некорректный ответ ip-api"})"},
      {"an array is not an object", 200, "[1]", 502, R"({"error":"некорректный ответ ip-api"})"},
      {"body cut at 8192 bytes", 200, big, 502, R"({"error":"некорректный ответ ip-api"})"},
      {"nested too deeply", 200,
       R"({"query":"203.0.113.9","isp":)" + std::string(3000, '[') + std::string(3000, ']') + "}", 502,
       R"({"error":"некорректный ответ ip-api"})"},
  };
  // Every case hits the same service and agent; only the scripted status and body change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    body = c.body;
    auto r = kvtest::http(a.port(), "POST", "/api/ipcheck", "");
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.want + "\n");
  }
  // The agent asks the service for just these fields.
  EXPECT_EQ(query, "/json/?fields=status,country,city,isp,query");
}

TEST(IPCheckAPI, UnreachableAndSilentServices) {
  kv::Endpoints saved = kv::endpoints();
  Agent a;
  const std::string prefix = "не удалось проверить внешний IP: ";

  // A free port with no listener gives a refused connection, reported with the client's own error
  // text after the prefix.
  kv::endpoints().ipCheckHost = "127.0.0.1:" + std::to_string(kvtest::freePort());
  auto refused = kv::parseJSON(a.get("/api/ipcheck").body);
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with(prefix + "Get \"http://127.0.0.1:"));

  // A listener that never accepts: the connection completes in the backlog
  // and no answer ever comes, so the 8-second limit ends the request.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 gets an ephemeral port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  kv::endpoints().ipCheckHost = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = a.get("/api/ipcheck");
  ::close(fd);
  // Restored by hand because this test has no fixture to do it.
  kv::endpoints() = saved;
  EXPECT_EQ(r.status, 502);
  auto silent = kv::parseJSON(r.body);
  ASSERT_TRUE(silent);
  std::string text = (*silent)["error"];
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

// Once the service's status line and headers are in, a read error or a
// reset is ignored and whatever arrived is used.
TEST(IPCheckAPI, ReadErrorsAfterTheHeaders) {
  using kvtest::RawHttpServer;
  using End = RawHttpServer::End;
  // The full JSON; the first case declares 100 bytes more than it sends.
  const std::string whole = R"({"query":"203.0.113.9","country":"NL","city":"Amsterdam","isp":"Example"})";
  struct Case {
    const char* name;
    RawHttpServer::Answer answer;
    int wantStatus;
    std::string wantBody;  // a prefix
  } cases[] = {
      {"answer cut by a reset",
       {RawHttpServer::head(200, whole.size() + 100) + whole, End::Reset},
       200,
       R"({"city":"Amsterdam","country":"NL","ip":"203.0.113.9","isp":"Example","ok":true})"
       "\n"},
      {"headers then a reset: nothing arrived to parse",
       {RawHttpServer::head(200, 100), End::Reset},
       502,
       R"({"error":"некорректный ответ ip-api"})"
       "\n"},
      // The client's English goes to "detail" as well; the hint says what to do.
      {"a status line alone is a transport failure",
       {"HTTP/1.1 200 OK\r\n", End::Reset},
       502,
       R"({"detail":"Get \"http://127.0.0.1:)"},
  };
  const kv::Endpoints saved = kv::endpoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw server per case, so each case's connection ends exactly as scripted.
    RawHttpServer service([&](const std::string&) { return c.answer; });
    kv::endpoints().ipCheckHost = service.hostPort();  // before the agent's threads start
    Agent a;
    auto r = a.get("/api/ipcheck");
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_TRUE(r.body.starts_with(c.wantBody)) << r.body;
    // For transport failures, error must be the prefix plus detail, and the hint a fixed sentence.
    if (r.status == 502 && r.body.starts_with(R"({"detail")")) {
      auto j = kv::Json::parse(r.body);
      const std::string detail = j["detail"];
      EXPECT_EQ(j["error"], "не удалось проверить внешний IP: " + detail);
      EXPECT_EQ(j["hint"], "Связь оборвалась. Проверьте интернет роутера или попробуйте позже.");
    }
  }
  kv::endpoints() = saved;
}

// The cases run in order on one agent. A rejected request must leave the flag from the previous
// case, which is why the failing cases expect true.
TEST(OTAAutoAPI, SwitchesTheFlag) {
  Agent a;
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string reply;
    bool flag;
  } cases[] = {
      {"empty object turns it off", "POST", "{}", 200,
       R"({"auto_update_os":false,"ok":true})"
       "\n",
       false},
      {"on, key case ignored", "POST", R"({"Enabled":true,"x":1})", 200,
       R"({"auto_update_os":true,"ok":true})"
       "\n",
       true},
      {"empty body", "POST", "", 400, errorBody("некорректный JSON"), true},
      {"wrong type", "POST", R"({"enabled":"no"})", 400, errorBody("некорректный JSON"), true},
      {"GET", "GET", "", 405, errorBody("method not allowed"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kvtest::http(a.port(), c.method, "/api/ota/auto", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // The flag is read back from state.json, so each case also checks that it was saved.
    auto saved = kv::LoadState(a.dataDir + "/state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)->Snapshot().AutoUpdateOS, c.flag);
  }
}

// A build the update can install: a program of this machine that prints its
// usage ("-h"), tagged with its name.
std::string build(const std::string& name) {
  // The program is read once. The tag line appended per name makes builds A, B and C differ, so
  // reading the target tells which one is installed.
  static const std::string program = kvtest::readText(KV_FAKE_fake_update);
  return program + "\nKV-FAKE-UPDATE:runs " + name + "\n";
}

// The mirror is the fake provider; the update replaces a scratch copy instead
// of the test program, and the agent's init script is a recording script
// under a scratch system root.
class SelfUpdateAPI : public ::testing::Test {
 protected:
  // The mirror serves build B while A is installed at a scratch target the update writes instead
  // of the test binary.
  void SetUp() override {
    served = dir.file("served");
    kvtest::writeText(served, build("B"), 0755);
    target = dir.file("installed/kelvanor-router");
    kvtest::writeText(target, build("A"), 0755);
    kv::ota::setTargetOverride(target);
    // The init script only appends its arguments to init.log, so a restart request shows as
    // "restart".
    kvtest::writeScript(root.file("etc/init.d"), "kelvanor-router",
                        "echo \"$*\" >> \"" + dir.file("init.log") + "\"\n");
    guard = std::make_unique<kvtest::FsRootGuard>(root.path());
    provider = std::make_unique<ProviderProcess>(std::vector<std::string>{"--ota-file", served});
    agent = std::make_unique<Agent>();
    // Zero delays let the restart run at once. exitProcess and replaceProcess only record their
    // arguments, so the test process survives.
    agent->server->restartDelay = std::chrono::milliseconds(0);
    agent->server->restartGrace = std::chrono::milliseconds(0);
    agent->server->exitProcess = [exits = exits](int code) { exits->add(code); };
    agent->server->replaceProcess = [replaced = replaced](const std::string& program) {
      std::lock_guard l(replaced->mu);
      replaced->programs.push_back(program);
    };
  }
  // Ends the agent before the provider and root it uses, then clears the target override.
  void TearDown() override {
    agent.reset();
    provider.reset();
    guard.reset();
    kv::ota::setTargetOverride("");
  }
  std::string initLog() const {
    return kvtest::exists(dir.file("init.log")) ? kvtest::readText(dir.file("init.log")) : "";
  }
  // The trailing space ends the path in the log line, so only requests for the list itself match,
  // not longer paths sharing its prefix.
  size_t listRequests() const {
    std::string log = provider->requests();
    size_t n = 0;
    const std::string list = "/router-bin/SHA256SUMS ";  // not its signature
    for (size_t at = log.find(list); at != std::string::npos; at = log.find(list, at + 1)) ++n;
    return n;
  }
  // A local time on 2026-03-10 (plus days) at hh:mm.
  static std::chrono::system_clock::time_point at(int days, int hh, int mm) {
    // tm_mon is zero-based, so 2 is March. tm_isdst -1 lets mktime pick daylight saving, and
    // mktime normalises a day past the month's end.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 10 + days;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }

  kvtest::TempDir dir, root;
  std::string served, target;
  std::unique_ptr<kvtest::FsRootGuard> guard;
  std::unique_ptr<ProviderProcess> provider;
  std::unique_ptr<Agent> agent;
  // What the agent passed to exitProcess; written from the restart thread.
  struct Exits {
    std::mutex mu;
    std::vector<int> codes;
    void add(int c) {
      std::lock_guard l(mu);
      codes.push_back(c);
    }
    std::vector<int> get() {
      std::lock_guard l(mu);
      return codes;
    }
  };
  // Shared so the lambda stored in the agent keeps the recorder alive on its own.
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  // What the agent asked to execute in its own place.
  struct Replaced {
    std::mutex mu;
    std::vector<std::string> programs;
    std::vector<std::string> get() {
      std::lock_guard l(mu);
      return programs;
    }
  };
  // Shared like exits, for the replaceProcess lambda.
  std::shared_ptr<Replaced> replaced = std::make_shared<Replaced>();
};

TEST_F(SelfUpdateAPI, ManualInstallRepliesThenRestartsAndExits) {
  auto r = agent->post("/api/ota/update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // This build has no update key: the reply says so.
  EXPECT_EQ(r.body, kv::encodeJSON(kv::Json{
                        {"ok", true},
                        {"updated", true},
                        {"message", "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели..."},
                        {"warning", "программа собрана без ключа подписи: подлинность обновления не проверяется"}}) +
                        "\n");
  // B is installed before the reply is checked; the restart and the exit with code 0 follow
  // asynchronously.
  EXPECT_EQ(kvtest::readText(target), build("B"));
  ASSERT_TRUE(kvtest::waitFor([&] { return initLog() == "restart\n"; })) << initLog();
  ASSERT_TRUE(kvtest::waitFor([&] { return exits->get() == std::vector<int>{0}; }));

  // A second install finds B already current and updates nothing.
  auto again = agent->post("/api/ota/update", "");
  EXPECT_EQ(again.body,
            kv::encodeJSON(
                kv::Json{{"ok", true},
                         {"updated", false},
                         {"message", "Установлена самая свежая версия KELVANOR OS"},
                         {"warning", "программа собрана без ключа подписи: подлинность обновления не проверяется"}}) +
                "\n");
  EXPECT_EQ(kvtest::http(agent->port(), "GET", "/api/ota/update").status, 405);
  // The second request caused no further restart or exit.
  EXPECT_EQ(initLog(), "restart\n");
  EXPECT_EQ(exits->get(), std::vector<int>{0});
}

// The recording script returns without ending the agent (it does not manage
// this one): the agent then becomes the new program itself; without any
// script it does so at once.
TEST_F(SelfUpdateAPI, AnAgentTheScriptLeftRunningReplacesItself) {
  // The script ran and the agent still exited with 0, then asked to be replaced by the installed
  // target.
  ASSERT_EQ(agent->post("/api/ota/update", "").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return exits->get() == std::vector<int>{0}; }));
  EXPECT_EQ(initLog(), "restart\n");
  EXPECT_EQ(replaced->get(), std::vector<std::string>{target});
}

TEST_F(SelfUpdateAPI, WithoutAnInitScriptTheAgentReplacesItself) {
  ::unlink(root.file("etc/init.d/kelvanor-router").c_str());
  ASSERT_EQ(agent->post("/api/ota/update", "").status, 200);
  ASSERT_TRUE(kvtest::waitFor([&] { return exits->get() == std::vector<int>{0}; }));
  EXPECT_EQ(initLog(), "");
  EXPECT_EQ(replaced->get(), std::vector<std::string>{target});
}

TEST_F(SelfUpdateAPI, MirrorFailureIs502) {
  ::unlink(served.c_str());  // the fake mirror then answers 404
  auto r = agent->post("/api/ota/update", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            kv::encodeJSON(kv::Json{{"error", "не удалось получить SHA256SUMS с зеркала"},
                                    {"hint", "На зеркале нет обновления для этого роутера. Попробуйте позже."}}) +
                "\n");
  EXPECT_EQ(kvtest::readText(target), build("A"));
}

// Without an update key the nightly tick never asks the mirror.
TEST_F(SelfUpdateAPI, NightlyTickOfAnUnsignedBuildInstallsNothing) {
  // The tick runs in the four o'clock hour, yet an unsigned build skips the mirror and logs why.
  testing::internal::CaptureStderr();
  agent->server->nightlyOTATick(at(0, 4, 10));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listRequests(), 0u);
  EXPECT_NE(log.find("nightly OTA check warning: ночное обновление выключено: программа собрана без ключа подписи "
                     "обновлений\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(kvtest::readText(target), build("A"));
  EXPECT_EQ(exits->get(), std::vector<int>{});
}

TEST_F(SelfUpdateAPI, NightlyTickActsOncePerDayInTheFourOClockHour) {
  // A build with an update key, and a mirror that signs its list.
  auto key = kvtest::makeSigningKey(dir.path(), "release");
  // Replaced rather than changed, since the provider's options are fixed at start.
  provider.reset();
  provider =
      std::make_unique<ProviderProcess>(std::vector<std::string>{"--ota-file", served, "--sign-key", key.privatePem});
  kv::endpoints().updatePublicKey = kvtest::readText(key.publicPem);
  // The served build equals the installed one, so the ticks that check find nothing to install.
  kvtest::writeText(served, build("A"), 0755);  // up to date
  // 3:59 is before the hour; 4:44 checks once; 4:59 the same day and 5:29 outside the hour add
  // nothing.
  agent->server->nightlyOTATick(at(0, 3, 59));
  EXPECT_EQ(listRequests(), 0u);
  agent->server->nightlyOTATick(at(0, 4, 44));
  EXPECT_EQ(listRequests(), 1u);
  agent->server->nightlyOTATick(at(0, 4, 59));
  agent->server->nightlyOTATick(at(0, 5, 29));
  EXPECT_EQ(listRequests(), 1u);

  // Switched off: no tick contacts the mirror.
  agent->state->update([](kv::StateData& s) { s.AutoUpdateOS = false; });
  // With auto-update off, the tick in the right hour still makes no request.
  agent->server->nightlyOTATick(at(1, 4, 10));
  EXPECT_EQ(listRequests(), 1u);

  // The next day, with a failing mirror: a warning, and no second try that day.
  agent->state->update([](kv::StateData& s) { s.AutoUpdateOS = true; });
  ::unlink(served.c_str());
  testing::internal::CaptureStderr();
  // The first failing check of the day counts; the 4:55 tick does not try again.
  agent->server->nightlyOTATick(at(1, 4, 10));
  agent->server->nightlyOTATick(at(1, 4, 55));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listRequests(), 2u);
  EXPECT_NE(log.find("nightly OTA check warning: не удалось получить SHA256SUMS с зеркала\n"), std::string::npos)
      << log;

  // A new build two days on: installed, logged, restarted, process ended.
  kvtest::writeText(served, build("C"), 0755);
  testing::internal::CaptureStderr();
  // On day 2 at 4:00 the tick installs build C, logs it, restarts through the init script and
  // exits with 0.
  agent->server->nightlyOTATick(at(2, 4, 0));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("nightly OTA applied: Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(kvtest::readText(target), build("C"));
  EXPECT_EQ(initLog(), "restart\n");
  EXPECT_EQ(exits->get(), std::vector<int>{0});
}

// Recording fakes of uci, wifi and reboot first on PATH.
class WifiAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // This release file marks the scratch root as OpenWrt, which makes the Wi-Fi settings
    // editable.
    kvtest::writeText(root.file("etc/openwrt_release"), "DISTRIB_ID='OpenWrt'\n");
    // The fake uci logs every call. show prints the sections from show.txt, -q answers the SSID
    // "Home", and commit fails while fail-commit exists.
    kvtest::writeScript(bin.path(), "uci",
                        "echo \"$*\" >> \"" + bin.file("uci.log") +
                            "\"\n"
                            "case \"$1\" in\n"
                            "  show) cat \"" +
                            bin.file("show.txt") +
                            "\" ;;\n"
                            "  -q) echo 'Home' ;;\n"
                            "  commit) [ -f \"" +
                            bin.file("fail-commit") +
                            "\" ] && exit 1 ;;\n"
                            "esac\nexit 0\n");
    // Two wifi-iface sections, so an apply must set both; the stored key must never reach a reply.
    kvtest::writeText(bin.file("show.txt"),
                      "wireless.radio0=wifi-device\nwireless.@wifi-iface[0]=wifi-iface\n"
                      "wireless.@wifi-iface[0].key='stored-secret'\nwireless.@wifi-iface[1]=wifi-iface\n");
    // wifi and reboot only log their name and arguments to tools.log.
    for (const char* tool : {"wifi", "reboot"}) {
      kvtest::writeScript(bin.path(), tool,
                          std::string("echo \"") + tool + " $*\" >> \"" + bin.file("tools.log") + "\"\n");
    }
  }
  std::string log(const char* name) const {
    return kvtest::exists(bin.file(name)) ? kvtest::readText(bin.file(name)) : "";
  }

  kvtest::TempDir root, bin;
  // Built after root and bin, whose paths it and path use.
  kvtest::FsRootGuard guard{root.path()};
  kvtest::PathPrepend path{bin.path()};
};

TEST_F(WifiAPI, GetNeverShowsTheKey) {
  Agent a;
  // The SSID comes from uci -q; the password is always sent empty.
  EXPECT_EQ(a.get("/api/wifi").body, R"({"ssid":"Home","password":"","editable":true})"
                                     "\n");
  // The root moves to a folder without the release file, so the settings are not editable and
  // nothing is read.
  kv::setFsRoot(bin.path());  // not OpenWrt
  EXPECT_EQ(a.get("/api/wifi").body, R"({"ssid":"","password":"","editable":false})"
                                     "\n");
}

TEST_F(WifiAPI, PostValidationAndApply) {
  Agent a;
  const std::string nameLen = "имя Wi-Fi должно быть от 2 до 32 символов";
  const std::string passLen = "пароль Wi-Fi должен быть не короче 8 символов";
  // Each "ж" is two bytes in UTF-8, so lengths are checked in bytes: 16 letters fit 32 bytes, 17
  // do not.
  auto cyr = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ж";
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
    std::string sets;  // the uci set lines for the first section, "" when nothing ran
  } cases[] = {
      {"one byte after trimming", R"({"ssid":" a ","password":""})", 400, errorBody(nameLen), ""},
      {"33 ASCII letters", R"({"ssid":")" + std::string(33, 'a') + R"("})", 400, errorBody(nameLen), ""},
      {"17 Cyrillic letters are 34 bytes", R"({"ssid":")" + cyr(17) + R"("})", 400, errorBody(nameLen), ""},
      {"7-character password", R"({"ssid":"Home","password":"1234567"})", 400, errorBody(passLen), ""},
      {"password of blanks", R"({"ssid":"Home","password":"          "})", 400, errorBody(passLen), ""},
      {"wrong type", R"({"ssid":5})", 400, errorBody("некорректный JSON"), ""},
      {"line break in the name", R"({"ssid":"Home\nmacaddr=1"})", 400,
       errorBody("имя Wi-Fi содержит недопустимые символы"), ""},
      {"16 Cyrillic letters are 32 bytes, no password", R"({"ssid":")" + cyr(16) + R"(","password":""})", 200,
       kv::encodeJSON(kv::Json{{"ok", true}, {"ssid", cyr(16)}}) + "\n",
       "set wireless.@wifi-iface[0].ssid=" + cyr(16) + "\nset wireless.@wifi-iface[0].disabled=0\n"},
      {"four Cyrillic letters are an 8-byte password", R"({"Ssid":"Дача","Password":"жжжж"})", 200,
       kv::encodeJSON(kv::Json{{"ok", true}, {"ssid", "Дача"}}) + "\n",
       "set wireless.@wifi-iface[0].ssid=Дача\nset wireless.@wifi-iface[0].disabled=0\n"
       "set wireless.@wifi-iface[0].encryption=psk2\nset wireless.@wifi-iface[0].key=жжжж\n"},
      {"password trimmed", R"({"ssid":"Home","password":" 12345678 "})", 200,
       R"({"ok":true,"ssid":"Home"})"
       "\n",
       "set wireless.@wifi-iface[0].ssid=Home\nset wireless.@wifi-iface[0].disabled=0\n"
       "set wireless.@wifi-iface[0].encryption=psk2\nset wireless.@wifi-iface[0].key=12345678\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(bin.file("uci.log").c_str());
    auto r = a.post("/api/wifi", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    std::string calls = log("uci.log");
    if (c.sets.empty()) {
      EXPECT_EQ(calls, "");
      continue;
    }
    // The second section's lines come from the first's by turning each "[0]" into "[1]": at + 1 is
    // the digit.
    std::string second = c.sets;
    for (size_t at = second.find("[0]"); at != std::string::npos; at = second.find("[0]", at + 1)) second[at + 1] = '1';
    // A valid request reads the sections, sets both, then commits once.
    EXPECT_EQ(calls, "show wireless\n" + c.sets + second + "commit wireless\n");
  }
  // A successful apply is followed by a wifi reload, which may come after the reply.
  EXPECT_TRUE(kvtest::waitFor([&] { return log("tools.log").find("wifi reload\n") != std::string::npos; }));
}

TEST_F(WifiAPI, FailingCommitOrMissingUci) {
  Agent a;
  kvtest::writeText(bin.file("fail-commit"), "");
  // The commit exits with 1, which the agent reports as a 500 with the exit status.
  auto r = a.post("/api/wifi", R"({"ssid":"Home","password":""})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("ошибка применения Wi-Fi: exit status 1"));
  ::unlink(bin.file("uci").c_str());
  // Checked only when no other uci is on PATH, since a real one would run instead.
  if (!kv::proc::lookPath("uci")) {
    r = a.post("/api/wifi", R"({"ssid":"Home","password":""})");
    EXPECT_EQ(r.body, errorBody("ошибка применения Wi-Fi: exec: \"uci\": executable file not found in $PATH"));
  }
  // A failed apply never reloads Wi-Fi.
  EXPECT_EQ(log("tools.log"), "");  // nothing reloaded
}

TEST_F(WifiAPI, RebootAfterTheReply) {
  Agent a;
  EXPECT_EQ(a.get("/api/system/reboot").status, 405);
  auto r = a.post("/api/system/reboot", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The reboot runs after the reply; with no arguments the fake logs "reboot " with a trailing
  // space.
  EXPECT_TRUE(kvtest::waitFor([&] { return log("tools.log") == "reboot \n"; })) << log("tools.log");
}

// The check judges the list as an install does and never downloads the program.
TEST_F(SelfUpdateAPI, CheckTellsTheVersionOnOfferWithoutDownloadingIt) {
  // One key pair for the signed cases; each case restarts the mirror with its own options.
  auto key = kvtest::makeSigningKey(dir.path(), "release");
  struct Case {
    const char* name;
    std::vector<std::string> mirror;  // extra options of the fake mirror
    bool signedBuild;
    const char* servedBuild;  // the served program: "A" is the installed one
    int status;
    std::string want;  // the reply without "current", or the error text's start
  };
  const std::string newer = "{\"available\":true,\"ok\":true,\"version\":\"";
  const Case cases[] = {
      {"newer", {}, false, "B", 200, newer},
      {"the installed program itself", {}, false, "A", 200, "{\"available\":false"},
      {"the same version",
       {"--ota-version", kv::kAgentVersion},
       false,
       "B",
       200,
       std::string("{\"available\":false,\"ok\":true,\"version\":\"") + kv::kAgentVersion + "\"}"},
      {"older",
       {"--ota-version", "0.0.1"},
       false,
       "B",
       502,
       "не удалось проверить обновление: " + std::string(kv::ota::kOlderError)},
      {"no release named",
       {"--ota-date", "none"},
       false,
       "B",
       502,
       "не удалось проверить обновление: " + std::string(kv::ota::kNoReleaseError)},
      {"signed", {"--sign-key", key.privatePem}, true, "B", 200, newer},
      {"a signed build, an unsigned list",
       {},
       true,
       "B",
       502,
       "не удалось проверить обновление: " + std::string(kv::ota::kUnsignedError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old provider goes first, so its port and endpoint settings are released before the new
    // one takes over.
    provider.reset();
    kvtest::writeText(served, build(c.servedBuild), 0755);
    std::vector<std::string> args = {"--ota-file", served};
    args.insert(args.end(), c.mirror.begin(), c.mirror.end());
    provider = std::make_unique<ProviderProcess>(args);
    // A non-empty public key makes the agent a signed build for this case.
    kv::endpoints().updatePublicKey = c.signedBuild ? kvtest::readText(key.publicPem) : "";
    auto r = agent->get("/api/system/ota/check");
    ASSERT_EQ(r.status, c.status) << r.body;
    auto doc = kv::parseJSON(r.body);
    ASSERT_TRUE(doc && doc->is_object()) << r.body;
    // current is always the running version; it is removed so that want can be matched as a prefix
    // of the rest.
    if (c.status == 200) {
      EXPECT_EQ((*doc)["current"], kv::kAgentVersion);
      doc->erase("current");
      EXPECT_TRUE(doc->dump().starts_with(c.want)) << doc->dump();
    } else {
      EXPECT_TRUE((*doc)["error"].get<std::string>().starts_with(c.want)) << r.body;
    }
    // The program asset is never requested, and the installed target stays A.
    EXPECT_EQ(provider->requests().find("/router-bin/" + kv::ota::assetName()), std::string::npos);
    EXPECT_EQ(kvtest::readText(target), build("A"));
  }
  // The key is cleared so later tests see an unsigned build; the check is GET-only, so POST gets
  // 405.
  kv::endpoints().updatePublicKey = "";
  EXPECT_EQ(agent->post("/api/system/ota/check", "").status, 405);
}

}  // namespace
