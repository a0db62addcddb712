#include "api/route_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kv::api::Later;
using kv::api::Request;
using kv::api::Response;

Request get(const std::string& path, const std::string& host = "192.168.1.1") {
  Request req;
  req.method = "GET";
  req.path = path;
  req.headers.emplace("Host", host);
  return req;
}

// A table with one path answered later, whose reply is written and finished
// from a thread of its own, and one path for a worker.
struct Table {
  kv::api::RouteTable routes;
  std::thread finisher;
  int worked = 0;

  Table() {
    routes.handleLater("/api/later", [this](const Request& req, Response& res, const Later& later) {
      later.work([this, &req, &res, later] {
        ++worked;
        if (finisher.joinable()) finisher.join();
        finisher = std::thread([&req, &res, later] {
          kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}});
          later.finish();
        });
      });
    });
    routes.handle("/api/now", [](const Request&, Response& res) {
      kv::api::writeJSON(res, 200, kv::Json{{"now", true}});
    });
  }
  ~Table() {
    if (finisher.joinable()) finisher.join();
  }
};

TEST(RouteTable, OnlyPathsAnsweredLaterAreTakenOver) {
  Table t;
  int finished = 0;
  std::vector<std::function<void()>> work;
  const Later later{[&](std::function<void()> task) { work.push_back(std::move(task)); }, [&] { ++finished; }};
  Response res;
  for (const char* path : {"/api/now", "/api/nope", "/app.js"}) {
    EXPECT_FALSE(t.routes.answerLater(get(path), res, later)) << path;
  }
  EXPECT_TRUE(work.empty());
  EXPECT_EQ(finished, 0);

  // Taken over: the handler handed its work on and has not finished yet.
  const Request req = get("/api/later");
  EXPECT_TRUE(t.routes.answerLater(req, res, later));
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(finished, 0);
  work[0]();
  t.finisher.join();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(res.body, "{\"path\":\"/api/later\"}\n");

  // The guards come first: refused and finished at once, nothing handed on.
  Response refused;
  EXPECT_TRUE(t.routes.answerLater(get("/api/later", "evil.example"), refused, later));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(work.size(), 1u);
}

TEST(RouteTable, DispatchRunsAPathAnsweredLaterToItsEnd) {
  Table t;
  Response res;
  t.routes.dispatch(get("/api/later"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"path\":\"/api/later\"}\n");
  EXPECT_EQ(t.worked, 1);
  Response now;
  t.routes.dispatch(get("/api/now"), now);
  EXPECT_EQ(now.body, "{\"now\":true}\n");
}

// A refusal under a foreign name tells the address the request came in on,
// where the API answers; names allowed at start-up are served.
TEST(RouteTable, RefusalsNameTheAddressThatWorks) {
  Table t;
  t.routes.allowNames({{"home.example.net"}, {"vpn.example.org"}});
  struct Case {
    const char* name;
    std::string host;
    std::string origin;
    std::string local;
    int wantStatus;
    std::string wantBody;
  };
  const std::string refusal = "\"error\":\"запрос с чужого сайта отклонён\"}\n";
  // Under a foreign name the hint names the address too, as a link to open.
  const auto named = [](const std::string& address) {
    return "{\"address\":\"" + address +
           "\",\"error\":\"запрос с чужого сайта отклонён\",\"hint\":\"Роутер принимает " +
           "команды только по адресам домашней сети. Откройте панель по адресу http://" + address + "/\"}\n";
  };
  const Case cases[] = {
      {"foreign name", "evil.example:8888", "", "192.168.1.1:8888", 403, named("192.168.1.1:8888")},
      {"foreign name over IPv6", "evil.example", "", "[fd00::1]:8888", 403, named("[fd00::1]:8888")},
      {"local address unknown", "evil.example", "", "", 403, "{" + refusal},
      // Another address would not help a page of another site.
      {"cross-site write", "192.168.1.1:8888", "http://evil.example", "192.168.1.1:8888", 403, "{" + refusal},
      {"the DHCP domain", "nas.home.example.net:8888", "", "192.168.1.1:8888", 200, "{\"now\":true}\n"},
      {"-allow-host", "vpn.example.org", "", "192.168.1.1:8888", 200, "{\"now\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get("/api/now", c.host);
    req.method = c.origin.empty() ? "GET" : "POST";
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    req.localAddress = c.local;
    Response res;
    t.routes.dispatch(req, res);
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.body, c.wantBody);
  }
}

TEST(RouteTable, OutboundWorkIsMarkedPerRoute) {
  Table t;
  auto nothing = [](const Request&, Response&) {};
  t.routes.handle("/api/out", nothing, kv::api::RouteTable::Work::Outbound);
  t.routes.handle("/api/local", nothing, kv::api::RouteTable::Work::Local);
  EXPECT_TRUE(t.routes.outbound(get("/api/out")));
  for (const char* path : {"/api/local", "/api/now", "/api/later", "/api/out/", "/api/nope", "/"}) {
    EXPECT_FALSE(t.routes.outbound(get(path))) << path;
  }
}

}  // namespace
