// What one host on the home network can take from the HTTP frame: heads
// that read two ways, bodies that never end or that together would take the
// router's memory, heads that trickle in, more connections than its share,
// and requests that wait on servers outside the router.
#include <gtest/gtest.h>
#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "harness.h"
#include "support/raw_http.h"
#include "support/raw_http_server.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::RawConnection;
using kvtest::TestServer;

const std::string kBadRequest = "{\"error\":\"некорректный HTTP-запрос\"}\n";
const std::string kBusy = "{\"error\":\"агент занят, повторите позже\"}\n";

void answerPath(const kv::api::Request& req, kv::api::Response& res) {
  kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}, {"size", req.body.size()}});
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

TEST(HttpServer, HeadsThatReadTwoWaysAreRefusedAndEndTheirConnection) {
  std::atomic<int> handled{0};
  TestServer ts([&](const kv::api::Request& req, kv::api::Response& res) {
    ++handled;
    answerPath(req, res);
  });
  ASSERT_TRUE(ts.bound());
  struct Case {
    const char* name;
    std::string request;
    int status;
    // libmicrohttpd 1.0 refuses some of these itself, with its own page;
    // 0.9 passes them all to the frame, which answers in JSON.
    bool libraryMayAnswer;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(ts.port()) + "\r\n";
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /api/status HTTP/1.1\r\n\r\n", 400, true},
      {"HTTP/1.1 without Host, a panel file", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET /api/status HTTP/1.1\r\nHost: router\r\nHost: evil.example\r\n\r\n", 400, false},
      {"two Hosts over HTTP/1.0", "GET /api/status HTTP/1.0\r\nHost: router\r\nHost: evil.example\r\n\r\n", 400, false},
      {"a blank before the colon", "GET /api/status HTTP/1.1\r\nHost : evil.example\r\n\r\n", 400, true},
      {"a tab before the colon", "GET /api/status HTTP/1.1\r\n" + host + "X-Note\t: a\r\n\r\n", 400, true},
      {"a blank inside a name", "GET /api/status HTTP/1.0\r\nX Note: a\r\n\r\n", 400, true},
      {"a folded line", "GET /api/status HTTP/1.1\r\n" + host + "X-Note: a\r\n b\r\n\r\n", 400, true},
      {"a folded Host over HTTP/1.0", "GET /api/status HTTP/1.0\r\nHost:\r\n evil.example\r\n\r\n", 400, true},
      {"a Host hidden in a folded line",
       "GET /api/status HTTP/1.1\r\n" + host + "X-Note: a\r\n Host: evil.example\r\n\r\n", 400, true},
      {"chunked and a length",
       "POST /api/toggle HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, true},
      {"two different lengths",
       "POST /api/toggle HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello", 400, false},
      {"an encoding other than chunked",
       "POST /api/toggle HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nhello", 400, true},
      // What real clients send passes.
      {"the same length twice",
       "POST /api/toggle HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, false},
      {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 200, false},
      {"cookies, an empty value and blanks around values",
       "GET /api/status HTTP/1.1\r\n" + host +
           "Cookie: sysauth=abc; lang=ru\r\nX-Empty:\r\nX-Blanks:   a b  \r\nAccept: */*\r\n\r\n",
       200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    RawConnection conn("127.0.0.1", ts.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.status != 400) continue;
    EXPECT_EQ(handled, before) << "the handler saw it";
    if (!c.libraryMayAnswer || MHD_VERSION < 0x00097701) {
      EXPECT_EQ(r.body, kBadRequest);
    }
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST(HttpServer, BodiesAreCountedAsTheyArriveWithinOneBudget) {
  kv::api::ServerLimits limits;
  limits.maxBody = 16 * 1024;
  limits.bodyBudget = 64 * 1024;
  limits.connectionsPerHost = 64;  // all from 127.0.0.1
  std::atomic<int> handled{0};
  TestServer ts(
      [&](const kv::api::Request& req, kv::api::Response& res) {
        ++handled;
        answerPath(req, res);
      },
      {}, limits);
  ASSERT_TRUE(ts.bound());
  kv::api::HttpServer& server = ts.server();
  const std::string head = "POST /x HTTP/1.1\r\nHost: router\r\nContent-Length: 16384\r\n\r\n";
  // Connections that announce a body at the cap and send part of it.
  auto open = [&](size_t bytes) {
    auto c = std::make_unique<RawConnection>("127.0.0.1", ts.port());
    EXPECT_TRUE(c->send(head + std::string(bytes, 'a')));
    return c;
  };
  auto post = [&](size_t bytes) {
    return kvtest::rawHttp("127.0.0.1", ts.port(),
                           "POST /x HTTP/1.1\r\nHost: router\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
                               std::string(bytes, 'b'));
  };

  // Forty bodies announced at 16 KiB, 640 KiB in all, of which 100 bytes
  // each came: they are counted for what came (1 KiB of room each), so a
  // whole body still fits.
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 40; ++i) holders.push_back(open(100));
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 40 * 1024; })) << server.bodyBytes();
  auto whole = post(16384);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "{\"path\":\"/x\",\"size\":16384}\n");
  holders.clear();
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 0; })) << server.bodyBytes();

  // 56 KiB in flight: a body that grows past the budget is dropped as it
  // comes and refused once it has ended; the others keep theirs.
  for (int i = 0; i < 3; ++i) holders.push_back(open(16383));
  holders.push_back(open(8000));
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 56 * 1024; })) << server.bodyBytes();
  const int before = handled;
  auto over = post(16384);
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, kBusy);
  EXPECT_EQ(handled, before);
  EXPECT_EQ(server.bodyBytes(), 56u * 1024);

  // Full: a new body is refused from its head, and its connection ends.
  holders.push_back(open(7000));
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 64 * 1024; })) << server.bodyBytes();
  RawConnection refused("127.0.0.1", ts.port());
  ASSERT_TRUE(refused.send("POST /x HTTP/1.1\r\nHost: router\r\nContent-Length: 10\r\n\r\n"));
  auto r = refused.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, kBusy);
  EXPECT_TRUE(refused.closedByPeer());
  // Requests without a body are not held up.
  EXPECT_EQ(kvtest::rawHttp("127.0.0.1", ts.port(), "GET /y HTTP/1.1\r\nHost: router\r\n\r\n").status, 200);

  // The budget comes back as the bodies go.
  holders.clear();
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 0; })) << server.bodyBytes();
  EXPECT_EQ(post(16384).status, 200);
}

TEST(HttpServer, AHeadMustArriveWithinItsDeadlineHoweverItTrickles) {
  kv::api::ServerLimits limits;
  limits.headDeadline = 600ms;
  limits.idleTimeoutSeconds = 30;
  TestServer ts(answerPath, {}, limits);
  ASSERT_TRUE(ts.bound());
  // One byte every 50 ms keeps the connection from ever being idle; the
  // head is still cut at its deadline.
  auto trickle = [&](RawConnection& conn, const std::string& bytes) {
    const auto t0 = Clock::now();
    for (char c : bytes) {
      if (!conn.send(std::string(1, c))) break;
      std::this_thread::sleep_for(50ms);
      if (!conn.openNow()) break;
    }
    return msSince(t0);
  };
  const std::string slowHead = "GET /slow HTTP/1.1\r\nHost: router\r\nX-Padding: " + std::string(100, 'p') + "\r\n\r\n";
  {
    RawConnection conn("127.0.0.1", ts.port());
    const double ms = trickle(conn, slowHead);
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_GE(ms, 500.0);
    EXPECT_LT(ms, 3000.0) << "cut only after " << ms << " ms";
  }
  // A head that is merely slow, within the deadline, is answered.
  {
    RawConnection conn("127.0.0.1", ts.port());
    const std::string head = "GET /ok HTTP/1.1\r\nHost: router\r\n\r\n";
    for (size_t i = 0; i < head.size(); i += 8) {
      ASSERT_TRUE(conn.send(head.substr(i, 8)));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(conn.read().status, 200);
  }
}

// A kept-alive connection's next head has the whole deadline again from the
// reply before it: a first request sent late within its deadline, then an
// idle gap that ends past the first deadline, and the second is answered.
TEST(HttpServer, TheHeadDeadlineStartsAgainForEachRequestOfAConnection) {
  kv::api::ServerLimits limits;
  limits.headDeadline = 1000ms;
  limits.idleTimeoutSeconds = 30;
  TestServer ts(answerPath, {}, limits);
  ASSERT_TRUE(ts.bound());
  RawConnection conn("127.0.0.1", ts.port());
  ASSERT_TRUE(conn.connected());
  for (const char* path : {"/first", "/second", "/third"}) {
    SCOPED_TRACE(path);
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: router\r\n\r\n"));
    auto r = conn.read();
    ASSERT_EQ(r.status, 200) << "cut by an earlier request's deadline";
    EXPECT_EQ(r.body, std::string("{\"path\":\"") + path + "\",\"size\":0}\n");
  }
}

TEST(HttpServer, OneHostHoldsItsShareAndTheLastConnectionsWaitForOtherHosts) {
  kv::api::ServerLimits limits;
  limits.connectionsPerHost = 4;
  limits.maxConnections = 12;
  limits.panelReserve = 4;
  limits.idleTimeoutSeconds = 30;
  limits.headDeadline = 30s;
  TestServer ts(answerPath, {}, limits);
  ASSERT_TRUE(ts.bound());
  kv::api::HttpServer& server = ts.server();
  EXPECT_EQ(server.connectionLimit(), 12u);
  std::vector<std::unique_ptr<RawConnection>> held;
  auto hold = [&](const std::string& from) {
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", ts.port(), from));
    EXPECT_TRUE(held.back()->connected()) << from;
  };
  auto refused = [&](const std::string& from) {
    RawConnection conn("127.0.0.1", ts.port(), from);
    return conn.connected() && conn.closedByPeer();
  };
  // One request; its connection is gone again when this returns.
  auto served = [&](const std::string& from) {
    const size_t before = server.openConnections();
    bool ok = false;
    {
      RawConnection conn("127.0.0.1", ts.port(), from);
      ok = conn.send("GET /x HTTP/1.1\r\nHost: router\r\n\r\n") && conn.read().status == 200;
    }
    return kvtest::waitFor([&] { return server.openConnections() == before; }) && ok;
  };

  for (int i = 0; i < 4; ++i) hold("127.0.0.2");
  ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 4; }));
  EXPECT_TRUE(refused("127.0.0.2")) << "a fifth connection of one host";
  EXPECT_TRUE(served("127.0.0.1"));

  // Eight held: the last four go only to hosts that hold none.
  hold("127.0.0.3");
  for (int i = 0; i < 3; ++i) hold("127.0.0.4");
  ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 8; })) << server.openConnections();
  EXPECT_TRUE(refused("127.0.0.3")) << "a host that holds one already";
  EXPECT_TRUE(served("127.0.0.1")) << "the panel's host";
  hold("127.0.0.5");
  ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 9; }));
  EXPECT_TRUE(refused("127.0.0.5"));
  EXPECT_TRUE(served("127.0.0.6"));

  // As connections go, hosts get their share back.
  held.clear();
  ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 0; }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(served("127.0.0.2"));
}

TEST(HttpServer, OutboundRequestsHaveTheirOwnFewThreads) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> outboundStarted{0};
  kv::api::RouteTable routes;
  routes.handle(
      "/out",
      [&](const kv::api::Request& req, kv::api::Response& res) {
        ++outboundStarted;
        released.wait();
        answerPath(req, res);
      },
      kv::api::RouteTable::Work::Outbound);
  routes.handle("/local", answerPath);
  kv::api::ServerLimits limits;
  limits.workers = 2;
  limits.outboundWorkers = 2;
  limits.outboundWait = 500ms;
  TestServer ts(routes, limits);
  ASSERT_TRUE(ts.bound());
  const int port = ts.port();
  auto get = [port](const std::string& path) {
    return std::async(std::launch::async, [port, path] { return kvtest::http(port, "GET", path); });
  };

  std::vector<std::future<kvtest::HttpReply>> blocked;
  for (int i = 0; i < 2; ++i) blocked.push_back(get("/out"));
  ASSERT_TRUE(kvtest::waitFor([&] { return outboundStarted == 2; }));
  // A third waits for one of the two, then gives up with a clear answer.
  const auto t0 = Clock::now();
  auto waited = get("/out");
  // Meanwhile the two blocked threads are not the local requests' threads.
  std::vector<std::future<kvtest::HttpReply>> local;
  for (int i = 0; i < 6; ++i) local.push_back(get("/local"));
  for (auto& f : local) EXPECT_EQ(f.get().status, 200);
  auto refused = waited.get();
  const double waitedMs = msSince(t0);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"агент занят внешними запросами, повторите позже\"}\n");
  EXPECT_GE(waitedMs, 450.0);
  EXPECT_LT(waitedMs, 5000.0) << "answered long after its deadline";
  EXPECT_EQ(outboundStarted, 2);
  release.set_value();
  for (auto& f : blocked) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(kvtest::http(port, "GET", "/out").status, 200);
}

TEST(Frame, ActivationsAgainstAServerThatNeverAnswersLeaveStatusModeAndRulesFree) {
  using kvtest::RawHttpServer;
  auto never = std::make_unique<RawHttpServer>([](const std::string&) {
    return RawHttpServer::Answer{"", RawHttpServer::End::Stall};
  });
  const std::string link = never->base() + "/s/x/router";
  kvtest::Agent a;
  std::vector<std::future<kvtest::HttpReply>> activations;
  for (int i = 0; i < 16; ++i) {
    activations.push_back(std::async(std::launch::async, [&] {
      return a.post("/api/activate", R"({"sub_url":")" + link + R"(","mode":"smart"})");
    }));
  }
  // The outbound threads are all taken; the other activations wait.
  const size_t outbound = kv::api::ServerLimits{}.outboundWorkers;
  ASSERT_TRUE(kvtest::waitFor([&] { return never->requests().size() == outbound; })) << never->requests().size();
  for (int round = 0; round < 3; ++round) {
    struct Call {
      const char* method;
      const char* path;
      const char* body;
    };
    for (const Call& c :
         {Call{"GET", "/api/status", ""}, Call{"POST", "/api/mode", R"({"mode":"game"})"},
          Call{"GET", "/api/rules", ""}, Call{"POST", "/api/rules", R"({"adblock":true})"}, Call{"GET", "/", ""}}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      const auto t0 = Clock::now();
      auto r = kvtest::http(a.port(), c.method, c.path, c.body);
      EXPECT_LT(msSince(t0), 1000.0);
      EXPECT_TRUE(r.status == 200 || (std::string(c.path) == "/api/mode" && r.status == 502)) << r.status << r.body;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(never->requests().size(), outbound);
  // Once the server is gone, every activation ends with its own answer.
  never.reset();
  for (auto& f : activations) {
    auto r = f.get();
    EXPECT_TRUE(r.status == 502 || r.status == 503) << r.status << " " << r.body;
  }
  EXPECT_EQ(a.state->Snapshot().SubURL, "");
}

}  // namespace
