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
  limits.bodyStall = 0ms;          // every body still arriving counts as stalled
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

  // 56 KiB in flight, each body counted before the next starts: a newer
  // body that needs more room than is left takes it from the bodies that
  // started first and still arrive (they stall, or it would not be short).
  // Each of those is dropped and answered 503 when it ends; the others keep
  // their room.
  size_t counted = 0;
  for (size_t bytes : {16383, 16383, 16383, 8000}) {
    holders.push_back(open(bytes));
    counted += bytes > 8192 ? 16 * 1024 : 8 * 1024;
    ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == counted; })) << server.bodyBytes();
  }
  auto newer = post(16384);
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(newer.body, "{\"path\":\"/x\",\"size\":16384}\n");
  ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 40 * 1024; })) << server.bodyBytes();
  const int before = handled;
  struct End {
    size_t holder, rest;
    int status;
    std::string body;
  };
  for (const End& e : {End{0, 1, 503, kBusy}, End{1, 1, 200, "{\"path\":\"/x\",\"size\":16384}\n"},
                       End{3, 8384, 200, "{\"path\":\"/x\",\"size\":16384}\n"}}) {
    SCOPED_TRACE(e.holder);
    ASSERT_TRUE(holders[e.holder]->send(std::string(e.rest, 'a')));
    auto r = holders[e.holder]->read();
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, e.body);
  }
  EXPECT_EQ(handled, before + 2) << "the dropped body reached the handler";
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

// The whole request, head and body, must be in within its deadline: a body
// that trickles in is cut there and gives its room back; one merely slow is
// answered.
TEST(HttpServer, AWholeRequestMustArriveWithinItsDeadline) {
  kv::api::ServerLimits limits;
  limits.headDeadline = 400ms;
  limits.requestDeadline = 1200ms;
  limits.idleTimeoutSeconds = 30;
  std::atomic<int> handled{0};
  TestServer ts(
      [&](const kv::api::Request& req, kv::api::Response& res) {
        ++handled;
        answerPath(req, res);
      },
      {}, limits);
  ASSERT_TRUE(ts.bound());
  kv::api::HttpServer& server = ts.server();
  const std::string head = "POST /slow HTTP/1.1\r\nHost: router\r\nContent-Length: 200\r\n\r\n";
  {
    // A byte every 50 ms: 200 bytes would take 10 s, far past the deadline,
    // and the head's own deadline is long over when the body is cut.
    RawConnection conn("127.0.0.1", ts.port());
    ASSERT_TRUE(conn.send(head + std::string(100, 'a')));
    ASSERT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() > 0; }));
    int sent = 0;
    while (sent < 100 && conn.send("a") && conn.openNow()) {
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_LT(sent, 100) << "the whole body came in: the trickle was not cut";
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(kvtest::waitFor([&] { return server.bodyBytes() == 0; })) << server.bodyBytes();
  }
  {
    // Head and body in pieces, well within the deadline.
    RawConnection conn("127.0.0.1", ts.port());
    const std::string request = head + std::string(200, 'b');
    for (size_t i = 0; i < request.size(); i += 64) {
      ASSERT_TRUE(conn.send(request.substr(i, 64)));
      std::this_thread::sleep_for(20ms);
    }
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"path\":\"/slow\",\"size\":200}\n");
  }
}

// A refusal made from the head alone (here by the early handler) is sent
// once the body has been read: the reply is never lost to a reset, and the
// connection serves its next request.
TEST(HttpServer, ARefusalBeforeTheBodyReadsTheBodyAndKeepsTheConnection) {
  std::atomic<int> handled{0};
  TestServer ts(
      [&](const kv::api::Request& req, kv::api::Response& res) {
        ++handled;
        answerPath(req, res);
      },
      [](const kv::api::Request& head, kv::api::Response& res) {
        if (head.path != "/refused") return false;
        kv::api::writeError(res, 403, "refused");
        return true;
      });
  ASSERT_TRUE(ts.bound());
  RawConnection conn("127.0.0.1", ts.port());
  const std::string body(60 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(conn.send("POST /refused HTTP/1.1\r\nHost: router\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    auto r = conn.read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"refused\"}\n");
  }
  ASSERT_TRUE(conn.send("GET /next HTTP/1.1\r\nHost: router\r\n\r\n"));
  auto next = conn.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "{\"path\":\"/next\",\"size\":0}\n");
  EXPECT_EQ(handled, 1);
}

// A kept-alive connection's next head has the whole deadline again from the
// reply before it: a first request sent late within its deadline, then an
// idle gap that ends past the first deadline, and the second is answered.
TEST(HttpServer, TheHeadDeadlineStartsAgainForEachRequestOfAConnection) {
  kv::api::ServerLimits limits;
  limits.headDeadline = 1500ms;
  limits.idleTimeoutSeconds = 30;
  TestServer ts(answerPath, {}, limits);
  ASSERT_TRUE(ts.bound());
  RawConnection conn("127.0.0.1", ts.port());
  ASSERT_TRUE(conn.connected());
  for (const char* path : {"/first", "/second", "/third"}) {
    SCOPED_TRACE(path);
    std::this_thread::sleep_for(900ms);
    ASSERT_TRUE(conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: router\r\n\r\n"));
    auto r = conn.read();
    ASSERT_EQ(r.status, 200) << "cut by an earlier request's deadline";
    EXPECT_EQ(r.body, std::string("{\"path\":\"") + path + "\",\"size\":0}\n");
  }
}

TEST(HttpServer, EachHostHoldsItsShareAndTheLastConnectionsAreSharedFairly) {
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
  // Each connection counted before the next comes, so the oldest is known.
  auto holdAll = [&](const std::string& from, int n) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawConnection>("127.0.0.1", ts.port(), from));
      ASSERT_TRUE(held.back()->connected()) << from;
      ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == held.size(); })) << from;
    }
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

  holdAll("127.0.0.2", 4);
  EXPECT_TRUE(refused("127.0.0.2")) << "a fifth connection of one host";
  EXPECT_TRUE(served("127.0.0.1"));

  // Eleven held: the last go only to hosts holding at least two fewer than
  // the host holding the most.
  holdAll("127.0.0.3", 4);
  holdAll("127.0.0.4", 3);
  ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 11; })) << server.openConnections();
  EXPECT_TRUE(refused("127.0.0.4")) << "a host holding three of the last";
  EXPECT_TRUE(served("127.0.0.1")) << "the panel's host";
  holdAll("127.0.0.5", 1);

  // All twelve taken: a new host gets in, and the host holding the most
  // gives up its connection that has waited longest: the first of .2, then
  // (.2 holding three now) the first of .3.
  struct Newcomer {
    const char* from;
    size_t gives;  // the held connection that makes room
  };
  for (const Newcomer n : {Newcomer{"127.0.0.6", 0}, Newcomer{"127.0.0.7", 4}}) {
    SCOPED_TRACE(n.from);
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", ts.port(), n.from));
    ASSERT_TRUE(held.back()->send("GET /x HTTP/1.1\r\nHost: router\r\n\r\n"));
    EXPECT_EQ(held.back()->read().status, 200);
    EXPECT_TRUE(held[n.gives]->closedByPeer());
    ASSERT_TRUE(kvtest::waitFor([&] { return server.openConnections() == 12; })) << server.openConnections();
  }
  int open = 0;
  for (const auto& c : held) open += c->openNow() ? 1 : 0;
  EXPECT_EQ(open, 12);
  // A host holding as many as the most is refused, not let in at another's
  // cost.
  EXPECT_TRUE(refused("127.0.0.2")) << "three held, the most is three";
  EXPECT_TRUE(refused("127.0.0.4"));
  EXPECT_EQ(server.openConnections(), 12u);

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
