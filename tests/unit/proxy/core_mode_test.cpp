// The mode as the core runs it: set, read back, and mihomo's global mode sent
// through the main group in GLOBAL, against a loopback controller that keeps
// a mode and a GLOBAL group as the real cores do.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/json_util.h"
#include "proxy/mihomo_manager.h"
#include "proxy_test_util.h"

namespace {

const std::string kMain = kv::kTargetGroup;

// A controller with a mode and a proxies dictionary: PATCH /configs sets the
// mode (unless it ignores modes), GET /configs reports it, PUT /proxies/X
// selects a member of a selector. Each request is kept as "METHOD TARGET".
class ModeController {
 public:
  ModeController(kv::Json proxies, bool ignoresMode, std::string modeSpelling)
      : proxies_(std::move(proxies)), ignoresMode_(ignoresMode), spelling_(std::move(modeSpelling)) {
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/configs", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(kv::encodeJSON(kv::Json{{"mode", mode_}}), "application/json");
    });
    srv_.Patch("/configs", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = kv::parseJSON(req.body);
      res.status = 204;
      if (ignoresMode_ || !body) return;
      std::string m = (*body)["mode"].get<std::string>();
      std::lock_guard lock(mu_);
      mode_ = spelling_ == "capitalised" ? std::string(1, static_cast<char>(std::toupper(m[0]))) + m.substr(1) : m;
    });
    srv_.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(kv::encodeJSON(kv::Json{{"proxies", proxies_}}), "application/json");
    });
    srv_.Put(R"(/proxies/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string group = req.matches[1].str();
      if (!proxies_.contains(group)) return void(res.status = 404);
      const std::string name = (*kv::parseJSON(req.body))["name"].get<std::string>();
      proxies_[group]["now"] = name;
      res.status = 204;
    });
    // One request a connection: a kept-alive one would hold stop() up.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    kvtest::waitFor([this] { return srv_.is_running(); });
  }
  ~ModeController() {
    srv_.stop();
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string now(const std::string& group) {
    std::lock_guard lock(mu_);
    return proxies_[group].value("now", "");
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  kv::Json proxies_;
  bool ignoresMode_;
  std::string spelling_;
  std::string mode_ = "rule";
  std::vector<std::string> seen_;
};

kv::Json group(const std::string& type, std::vector<std::string> all) {
  return {{"type", type}, {"now", all.empty() ? "" : all.front()}, {"all", all}, {"history", kv::Json::array()}};
}

// mihomo's own GLOBAL: DIRECT first, then the proxies, then the groups.
kv::Json proxiesWithGlobal(kv::Json global) {
  kv::Json p = {{"NL", {{"type", "Vless"}, {"history", kv::Json::array()}}},
                {"DIRECT", {{"type", "Direct"}, {"history", kv::Json::array()}}},
                {kMain, group("Selector", {"NL"})}};
  if (!global.is_null()) p["GLOBAL"] = std::move(global);
  return p;
}

TEST(ApplyMode, TheCoreRunsTheModeAndGlobalGoesThroughTheMainGroup) {
  const std::string lost = ": в режиме «Весь трафик» дом шёл бы мимо VPN";
  struct Case {
    const char* name;
    std::string core;
    std::string mode;
    kv::Json global;  // null: the core lists no GLOBAL
    bool ignoresMode = false;
    std::string spelling = "lower";
    std::string wantErr;     // empty: success
    std::string wantGlobal;  // GLOBAL's member afterwards
    bool selects = false;    // a PUT /proxies/GLOBAL was sent
  };
  const Case cases[] = {
      {"mihomo global: GLOBAL built by the core, on DIRECT", "mihomo", "global",
       group("Selector", {"DIRECT", "NL", kMain}), false, "lower", "", kMain, true},
      {"mihomo global: the profile's own GLOBAL holds the main group", "mihomo", "global",
       group("Selector", {"NL", kMain}), false, "lower", "", kMain, true},
      {"mihomo global: GLOBAL already on the main group", "mihomo", "global", group("Selector", {kMain, "NL"}), false,
       "lower", "", kMain, false},
      {"mihomo global: the profile's own GLOBAL lacks the main group", "mihomo", "global",
       group("Selector", {"DIRECT", "NL"}), false, "lower", "в группе GLOBAL конфига нет группы «" + kMain + "»" + lost,
       "DIRECT", false},
      {"mihomo global: the profile's GLOBAL is no selector", "mihomo", "global", group("URLTest", {"DIRECT", kMain}),
       false, "lower", "группа GLOBAL конфига — не группа выбора (select)" + lost, "DIRECT", false},
      {"mihomo global: no GLOBAL at all", "mihomo", "global", kv::Json(), false, "lower",
       "у ядра нет группы GLOBAL, через которую идёт режим «Весь трафик»", "", false},
      {"mihomo rule mode leaves GLOBAL alone", "mihomo", "smart", group("Selector", {"DIRECT", kMain}), false, "lower",
       "", "DIRECT", false},
      {"a core that answers the change and keeps its mode", "mihomo", "global", group("Selector", {"DIRECT", kMain}),
       true, "lower", "ядро не перешло в режим global: после переключения оно сообщает режим «rule»", "DIRECT", false},
      {"sing-box: the mode read back in its own spelling, its GLOBAL is not the agent's", "singbox", "global",
       group("Fallback", {"DIRECT"}), false, "capitalised", "", "DIRECT", false},
      {"sing-box without the mode in its list", "singbox", "whitelist", group("Fallback", {"DIRECT"}), true,
       "capitalised", "", "DIRECT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeController ctl(proxiesWithGlobal(c.global), c.ignoresMode, c.spelling);
    kv::MihomoManager m(c.core, "/nonexistent/core", "/nonexistent/dir", ctl.addr(), "");
    kvproxytest::standIn(m);
    EXPECT_EQ(kv::errString(m.ApplyMode({c.mode})), c.wantErr);
    if (!c.global.is_null()) {
      EXPECT_EQ(ctl.now("GLOBAL"), c.wantGlobal);
    }
    const auto seen = ctl.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "PATCH /configs");
    EXPECT_EQ(seen[1], "GET /configs");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT /proxies/GLOBAL"), c.selects ? 1 : 0);
  }
}

TEST(ApplyMode, AnUnreadableModeIsAnError) {
  httplib::Server srv;
  srv.Patch("/configs", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Get("/configs", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"message":"Resource not found"})", "application/json");
  });
  srv.set_keep_alive_max_count(1);
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  kvtest::waitFor([&] { return srv.is_running(); });
  kv::MihomoManager m("mihomo", "/nonexistent/core", "/nonexistent/dir", "127.0.0.1:" + std::to_string(port), "");
  kvproxytest::standIn(m);
  EXPECT_EQ(kv::errString(m.ApplyMode({"global"})), "mihomo /configs HTTP 404");
  srv.stop();
  t.join();
}

}  // namespace
