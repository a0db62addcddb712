/*
 * Integration tests that drive the agent's HTTP front end and its HTTP server over real sockets.
 * Frame tests start an Agent from the harness and check status codes, exact bodies, content types
 * and the framing and caching headers on API replies, panel files, refusals and errors. They also
 * check the Origin and Host checks that refuse writes or reads from other sites. HttpServer tests
 * wrap a handler or RouteTable plus ServerLimits in a TestServer and check several behaviours:
 * blocked or deferred handlers never starve other requests, body limits refuse early, and listen
 * addresses bind per family. Two tests run a local httplib server as the controller to see how
 * status polls combine its /version and /proxies answers.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "api/http_server.h"
#include "api/site_guard.h"
#include "harness.h"
#include "support/raw_http.h"
#include "test_server.h"

namespace {

using kvtest::Agent;
using kvtest::http;
using kvtest::rawHttp;
using kvtest::TestServer;

// Whole-string values that replies are compared against, so any change in spelling or charset
// fails a test.
const char* kJSONType = "application/json; charset=utf-8";
// Frame headers expected on every reply kind, errors and refusals included.
const char* kFrameOptions = "DENY";
const char* kContentPolicy = "default-src 'self'; frame-ancestors 'none'";

// Builds a Host line ending in CRLF, so raw requests can append further header lines or the blank
// line after it.
std::string hostHeader(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Table-driven check that a wrong method gives 405 and an undecodable body gives 400 with a
// route-specific message, while every reply keeps the JSON type and no-store caching.
TEST(Frame, MethodsAndDecodingFailures) {
  Agent a;
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // The last case shows toggle matches keys without regard to case and ignores unknown fields such
  // as "extra".
  const Case cases[] = {
      {"GET on a POST route", "GET", "/api/activate", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"HEAD is not GET", "HEAD", "/api/status", "", 405, ""},
      {"PUT on a GET route", "PUT", "/api/status", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"empty body", "POST", "/api/toggle", "", 400, "{\"error\":\"некорректный JSON\"}\n"},
      {"wrong type", "POST", "/api/toggle", R"({"enabled":"yes"})", 400, "{\"error\":\"некорректный JSON\"}\n"},
      {"malformed mode body", "POST", "/api/mode", "{", 400, "{\"error\":\"неизвестный режим\"}\n"},
      {"malformed selection", "POST", "/api/proxies/select", "nope", 400, "{\"error\":\"укажите group и name\"}\n"},
      {"keys ignore case", "POST", "/api/toggle", R"({"Enabled":false,"extra":1})", 200,
       "{\"enabled\":false,\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case name, since every case runs through the
    // same assertions.
    SCOPED_TRACE(c.name);
    auto r = http(a.port(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // HEAD replies carry no body, so for that case only the status and headers are compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.reply);
    }
    // Even 405 and 400 replies use the JSON content type, not a plain-text one.
    EXPECT_EQ(r.header("Content-Type"), kJSONType);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

// Paths that match no route, under /api or not, get the same plain-text 404 for GET and POST
// rather than a JSON error.
TEST(Frame, UnknownPathsAreThePanelsPlainNotFound) {
  Agent a;
  // "/api/status/" and "/api/" failing shows that routes match exactly, with no trailing-slash or
  // prefix matching.
  for (const char* path : {"/api/nope", "/api/status/", "/api/", "/nope.js", "/web/index.html"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto r = http(a.port(), method, path);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Each embedded file comes back with its own content type and no Last-Modified header, and
// "/index.html" redirects permanently to "/".
TEST(Frame, ServesTheEmbeddedPanel) {
  Agent a;
  struct Case {
    const char* path;
    std::string type;
    std::string needle;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<title>KELVANOR OS 2.5</title>"},
      {"/app.js", "text/javascript; charset=utf-8", ""},
      {"/style.css", "text/css; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = a.get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Last-Modified"), "");
    EXPECT_FALSE(r.body.empty());
    // find with an empty needle returns 0, so for the script and style only the non-empty check
    // above has any effect.
    EXPECT_NE(r.body.find(c.needle), std::string::npos);
  }
  auto redirect = a.get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/");
}

TEST(Frame, RepliesEscapeMarkup) {
  Agent a(kvtest::withState(R"({"last_error": "<b>x</b> & y"})"));
  auto r = a.get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("last_error":"\u003cb\u003ex\u003c/b\u003e \u0026 y")"), std::string::npos) << r.body;
  // Every JSON reply in these tests ends in a newline, as the expected bodies elsewhere show.
  EXPECT_EQ(r.body.back(), '\n');
}

// Writes whose Origin is not exactly this scheme, host and port are refused with 403: other hosts,
// the same host on another port, and the opaque "null". A write without Origin passes, and reads
// pass whatever the Origin.
TEST(Frame, RefusesCrossSiteWrites) {
  Agent a;
  std::string host = "127.0.0.1:" + std::to_string(a.port());
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"foreign origin", "POST", {"Origin: http://evil.example"}, 403},
      {"same host, other port", "POST", {"Origin: http://127.0.0.1:1"}, 403},
      {"opaque origin", "POST", {"Origin: null"}, 403},
      {"same origin", "POST", {"Origin: http://" + host}, 200},
      {"no origin (command-line tools)", "POST", {}, 200},
      {"foreign origin may read", "GET", {"Origin: http://evil.example"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes use a body that decodes, so a 200 shows the Origin check passed rather than a decode
    // error masking it.
    std::string path = c.method == "GET" ? "/api/status" : "/api/toggle";
    auto r = http(a.port(), c.method, path, R"({"enabled":false})", c.headers);
    EXPECT_EQ(r.status, c.status);
    // Only refused cases have a fixed body to compare; accepted ones are checked by status alone.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"запрос с чужого сайта отклонён\"}\n");
    }
  }
}

// Twelve handlers block on one shared future. A further request and a throwing handler must still
// be answered, so requests are not queued behind a small fixed set of threads.
TEST(HttpServer, BlockedHandlersDoNotHoldUpOtherRequests) {
  std::promise<void> release;
  // shared_future lets all twelve handler threads wait on the single release below.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slowStarted{0};
  TestServer ts([&](const kv::api::Request& req, kv::api::Response& res) {
    if (req.path == "/slow") {
      // Counts entries, so the test knows all twelve are inside the handler before it sends the
      // fast request.
      ++slowStarted;
      released.wait();
    }
    // A thrown exception becomes a 500 whose error field holds the exception text, and it still
    // carries both frame headers.
    if (req.path == "/throw") throw std::runtime_error("boom");
    kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}});
  });
  ASSERT_TRUE(ts.bound());

  std::vector<std::future<kvtest::HttpReply>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return http(ts.port(), "GET", "/slow"); }));
  }
  ASSERT_TRUE(kvtest::waitFor([&] { return slowStarted == 12; }));
  // Twelve requests are blocked (more than any small fixed pool); another still answers.
  auto fast = http(ts.port(), "GET", "/fast");
  EXPECT_EQ(fast.status, 200);
  auto thrown = http(ts.port(), "GET", "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "{\"error\":\"boom\"}\n");
  EXPECT_EQ(thrown.header("X-Frame-Options"), kFrameOptions);
  EXPECT_EQ(thrown.header("Content-Security-Policy"), kContentPolicy);
  // Releasing before the get calls below lets the twelve blocked handlers finish; otherwise each
  // get would wait forever.
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

// With two workers, five slow requests leave two running and three queued. Requests answered by
// the early callback need no worker, and the queued three run once a worker frees up.
TEST(HttpServer, EarlyAnswersNeedNoWorkerAndQueuedRequestsWaitTheirTurn) {
  kv::api::ServerLimits limits;
  limits.workers = 2;
  // A short idle time lets the final wait for zero worker threads end quickly.
  limits.workerIdle = std::chrono::milliseconds(100);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  TestServer ts(
      [&](const kv::api::Request& req, kv::api::Response& res) {
        ++started;
        if (req.path == "/slow") released.wait();
        kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}});
      },
      [](const kv::api::Request& head, kv::api::Response& res) {
        // Returning false leaves the request to the main handler; returning true sends res as it
        // stands, and the frame headers are still added.
        if (head.path != "/file") return false;
        res.setHeader("Content-Type", "text/css; charset=utf-8");
        res.body = "body{}";
        return true;
      },
      limits);
  ASSERT_TRUE(ts.bound());
  std::vector<std::future<kvtest::HttpReply>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return http(ts.port(), "GET", "/slow"); }));
  }
  // Both workers are blocked; the other three wait for one.
  ASSERT_TRUE(kvtest::waitFor([&] { return started == 2; }));
  // The pool stays at the limit even with three requests waiting.
  EXPECT_EQ(ts.server().workerThreads(), 2u);
  // A file answered on the event thread comes back all the same, on a
  // kept-alive connection, twice.
  kvtest::RawConnection conn("127.0.0.1", ts.port());
  // Two requests on one connection show the early answer keeps the connection alive.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.send("GET /file HTTP/1.1\r\n" + hostHeader(ts.port()) + "\r\n"));
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body{}");
    EXPECT_EQ(r.header("X-Frame-Options"), kFrameOptions);
  }
  // The early answers never entered the main handler, so its count stays at the two blocked calls.
  EXPECT_EQ(started, 2);
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  // All five ran in the end: the three queued requests waited for a worker instead of being
  // dropped.
  EXPECT_EQ(started, 5);
  // Idle workers end.
  EXPECT_TRUE(kvtest::waitFor([&] { return ts.server().workerThreads() == 0; }));
}

// A Later route lets the handler return without replying. The reply goes out when later.finish()
// is called, from any thread, so twenty waiting requests hold no thread. The test then stops the
// server while they wait and finishes them from another thread.
TEST(HttpServer, RequestsAnsweredLaterHoldNoThreadWhileTheyWait) {
  // Raw pointers into the server's request and response; the test relies on them staying usable
  // until later.finish() is called.
  struct Kept {
    const kv::api::Request* req;
    kv::api::Response* res;
    kv::api::Later later;
  };
  // mu guards kept, which handler calls append to and keptCount and the finisher thread read.
  std::mutex mu;
  std::vector<Kept> kept;
  kv::api::RouteTable routes;
  routes.handleLater("/later", [&](const kv::api::Request& req, kv::api::Response& res, const kv::api::Later& later) {
    if (req.header("X-Fail") == "1") throw std::runtime_error("boom");
    if (req.header("X-Work") == "1") {
      // Blocking work goes to a worker, which finishes the reply.
      later.work([&res, later] {
        kv::api::writeJSON(res, 200, kv::Json{{"from", "worker"}});
        later.finish();
      });
      return;
    }
    std::lock_guard lock(mu);
    kept.push_back({&req, &res, later});
  });
  routes.handle("/work", [](const kv::api::Request&, kv::api::Response& res) {
    kv::api::writeJSON(res, 200, kv::Json{{"from", "handler"}});
  });
  kv::api::ServerLimits limits;
  limits.workers = 2;
  limits.workerIdle = std::chrono::milliseconds(50);
  // Held through unique_ptr so the server can be reset on another thread while this one keeps
  // sending requests.
  auto ts = std::make_unique<TestServer>(routes, limits);
  ASSERT_TRUE(ts->bound());
  const int port = ts->port();
  auto keptCount = [&] {
    std::lock_guard lock(mu);
    return kept.size();
  };

  std::vector<std::future<kvtest::HttpReply>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::async(std::launch::async,
                                 [port, i] { return http(port, "GET", "/later", "", {"X-N: " + std::to_string(i)}); }));
  }
  ASSERT_TRUE(kvtest::waitFor([&] { return keptCount() == 20; }));
  // Twenty waiting requests, more than the two workers, and no thread holds one.
  EXPECT_TRUE(kvtest::waitFor([&] { return ts->server().workerThreads() == 0; }));
  // Plain handle routes still get answers while twenty Later requests wait.
  EXPECT_EQ(http(port, "GET", "/work").body, "{\"from\":\"handler\"}\n");
  EXPECT_EQ(http(port, "GET", "/later", "", {"X-Work: 1"}).body, "{\"from\":\"worker\"}\n");
  auto thrown = http(port, "GET", "/later", "", {"X-Fail: 1"});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "{\"error\":\"boom\"}\n");

  // A stop answers what waits: new requests are refused meanwhile, and the
  // waiting ones get their own replies once finished, from another thread.
  auto stopped = std::async(std::launch::async, [&] { ts.reset(); });
  // Polls until the stopping server answers new requests with 503, so the finisher runs while the
  // stop is under way.
  ASSERT_TRUE(kvtest::waitFor([&] { return http(port, "GET", "/work").status == 503; }));
  // Holds mu for the whole loop and writes each kept reply from its request's X-N header before
  // finishing it.
  std::thread finisher([&] {
    std::lock_guard lock(mu);
    for (auto& k : kept) {
      kv::api::writeJSON(*k.res, 200, kv::Json{{"n", k.req->header("X-N")}});
      k.later.finish();
      k.later.finish();  // a second finish changes nothing
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Waits in index order; each body must carry its own index, proving no reply went to the wrong
    // connection.
    auto r = waiting[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"n\":\"" + std::to_string(i) + "\"}\n");
    EXPECT_EQ(r.header("X-Frame-Options"), kFrameOptions);
  }
  finisher.join();
  // The stop completes only after every waiting request has been finished.
  stopped.get();
}

// The default body limit is 64 KiB. A declared length over it is refused from the headers alone,
// without the body being sent, and a chunked body is refused once its pieces pass the limit. In
// every refused case the handler never runs.
TEST(HttpServer, BodiesOverTheLimitAreRefusedWithoutBeingKept) {
  const size_t kLimit = kv::api::ServerLimits{}.maxBody;
  ASSERT_EQ(kLimit, 64u * 1024);
  const std::string atLimit = "{\"size\":" + std::to_string(kLimit) + "}\n";
  std::atomic<int> handled{0};
  TestServer ts([&](const kv::api::Request& req, kv::api::Response& res) {
    ++handled;
    kv::api::writeJSON(res, 200, kv::Json{{"size", req.body.size()}});
  });
  ASSERT_TRUE(ts.bound());
  // Starts a POST with its Host line; extra holds the remaining headers, the blank line and any
  // body.
  auto post = [&](const std::string& extra) { return "POST /api/x HTTP/1.1\r\n" + hostHeader(ts.port()) + extra; };
  // Splits total into 64 KiB pieces. For kLimit = 65536 that is one chunk "10000"; for 65537 a
  // full chunk then "1\r\na\r\n", so the second chunk pushes it one byte over.
  auto chunked = [](size_t total) {
    std::string out;
    const std::string piece(64 * 1024, 'a');
    for (size_t sent = 0; sent < total; sent += piece.size()) {
      const size_t n = std::min(piece.size(), total - sent);
      char size[32];
      // Chunk sizes are hexadecimal in the chunked transfer coding.
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + piece.substr(0, n) + "\r\n";
    }
    // A zero-size chunk and an empty line end the chunked body.
    return out + "0\r\n\r\n";
  };
  const std::string tooLarge = "{\"error\":\"слишком большой запрос\"}\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool handlerRuns;
  };
  const Case cases[] = {
      {"length at the limit", post("Content-Length: " + std::to_string(kLimit) + "\r\n\r\n") + std::string(kLimit, 'a'),
       200, atLimit, true},
      // Refused from the header alone: no byte of the body is sent at all.
      {"length over the limit", post("Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n"), 413, tooLarge,
       false},
      {"length of 48 MiB", post("Content-Length: 50331648\r\n\r\n"), 413, tooLarge, false},
      {"length beyond 64 bits", post("Content-Length: 99999999999999999999999\r\n\r\n"), 413, "", false},
      {"chunked at the limit", post("Transfer-Encoding: chunked\r\n\r\n") + chunked(kLimit), 200, atLimit, true},
      {"chunked over the limit", post("Transfer-Encoding: chunked\r\n\r\n") + chunked(kLimit + 1), 413, tooLarge,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change in handled shows whether this case reached the handler.
    const int before = handled;
    auto r = rawHttp("127.0.0.1", ts.port(), c.request);
    EXPECT_EQ(r.status, c.status);
    // An empty expected body means only status and handler count are checked, as for the length
    // that overflows 64 bits.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), kJSONType);
      EXPECT_EQ(r.header("X-Frame-Options"), kFrameOptions);
    }
    EXPECT_EQ(handled - before, c.handlerRuns ? 1 : 0);
  }
  // The server answers as before.
  EXPECT_EQ(http(ts.port(), "GET", "/after").status, 200);
}

// After a 413 on a declared length, the server closes the connection instead of reading the body
// or waiting for the next request on it.
TEST(HttpServer, ARefusedBodyEndsItsConnection) {
  TestServer ts([](const kv::api::Request&, kv::api::Response& res) { kv::api::writeJSON(res, 200, kv::Json{}); });
  ASSERT_TRUE(ts.bound());
  kvtest::RawConnection conn("127.0.0.1", ts.port());
  ASSERT_TRUE(conn.send("POST /x HTTP/1.1\r\n" + hostHeader(ts.port()) + "Content-Length: 50331648\r\n\r\n"));
  EXPECT_EQ(conn.read().status, 413);
  // The body is not read: the connection ends instead of taking 48 MiB in.
  EXPECT_TRUE(conn.closedByPeer());
}

// Every reply kind must carry both frame headers: panel files, a HEAD request, redirect, 404, API
// replies, 405, 400 and both kinds of 403.
TEST(Frame, EveryReplyKeepsThePanelOutOfOtherSitesFrames) {
  Agent a;
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"panel page", "GET", "/", "", {}, 200},
      {"panel script", "GET", "/app.js", "", {}, 200},
      {"panel style", "HEAD", "/style.css", "", {}, 200},
      {"redirect", "GET", "/index.html", "", {}, 301},
      {"not found", "GET", "/nope", "", {}, 404},
      {"API reply", "GET", "/api/status", "", {}, 200},
      {"wrong method", "GET", "/api/activate", "", {}, 405},
      {"bad input", "POST", "/api/toggle", "{", {}, 400},
      {"cross-site refusal", "POST", "/api/toggle", "{}", {"Origin: http://evil.example"}, 403},
      {"foreign host refusal", "GET", "/api/status", "", {"Host: evil.example"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http(a.port(), c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Frame-Options"), kFrameOptions);
    EXPECT_EQ(r.header("Content-Security-Policy"), kContentPolicy);
  }
}

// An API request whose Host names another site gets 403, with a body naming the address the
// connection came in on and a hint to use it. Panel files are served for any Host. Local names, an
// IPv6 literal and the machine's own name pass.
TEST(Frame, RefusesNamesOfOtherSites) {
  Agent a;
  const std::string port = std::to_string(a.port());
  // The refusal names the address the request came in on, which works.
  const std::string refused =
      "{\"address\":\"127.0.0.1:" + port +
      "\",\"error\":\"запрос с чужого сайта отклонён\",\"hint\":\"Роутер принимает команды только по "
      "адресам домашней сети. Откройте панель по адресу http://127.0.0.1:" +
      port + "/\"}\n";
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      // The rebinding attack: a page at http://evil.example:8888/ whose name
      // now points at the router; to the browser its requests are same-origin.
      {"rebound write",
       "POST",
       "/api/mode",
       R"({"mode":"game"})",
       {"Host: evil.example:" + port, "Origin: http://evil.example:" + port},
       403},
      {"rebound read", "GET", "/api/wifi", "", {"Host: evil.example:" + port}, 403},
      {"any method", "PUT", "/api/status", "", {"Host: evil.example"}, 403},
      {"not a route either", "GET", "/api/nope", "", {"Host: evil.example"}, 403},
      {"panel files for any name", "GET", "/", "", {"Host: evil.example:" + port}, 200},
      {"router name", "GET", "/api/status", "", {"Host: openwrt:" + port}, 200},
      {"home domain",
       "POST",
       "/api/mode",
       R"({"mode":"smart"})",
       {"Host: router.lan:" + port, "Origin: http://router.lan:" + port},
       200},
      {"IPv6 literal", "GET", "/api/status", "", {"Host: [::1]:" + port}, 200},
      {"own host name", "GET", "/api/status", "", {"Host: " + kv::api::localHostName() + ".:" + port}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http(a.port(), c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, refused);
    }
  }
  // The refused mode change changed nothing.
  EXPECT_EQ(a.state->Snapshot().Mode.value, "smart");
  // HTTP/1.0 without Host passes.
  auto old = rawHttp("127.0.0.1", a.port(), "GET /api/status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_NE(old.body.find("\"paired\":false"), std::string::npos);
}

// The request Content-Type is never consulted: a JSON body padded with 20 KiB of spaces under a
// form-encoded type is still parsed and its rule added, and a multipart type on toggle also
// succeeds.
TEST(Frame, FormEncodedBodiesAreReadLikeAnyOther) {
  Agent a;
  // The content type is not looked at: a form-encoded type on a body over
  // the 8 KiB that form parsers often allow changes nothing.
  const std::string body = R"({"add":{"domain":"example.com","action":"vpn"}})" + std::string(20 * 1024, ' ');
  auto r = http(a.port(), "POST", "/api/rules", body, {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(a.state->Snapshot().CustomRules.size(), 1u);
  EXPECT_EQ(a.state->Snapshot().CustomRules[0].Domain, "example.com");
  auto multipart =
      http(a.port(), "POST", "/api/toggle", R"({"enabled":false})", {"Content-Type: multipart/form-data; boundary=x"});
  EXPECT_EQ(multipart.status, 200) << multipart.body;
}

// Requests without Content-Length or body, as command-line tools send them. Routes that need no
// input succeed, toggle reports bad JSON, unsupported methods get 405, and routes that serve any
// method answer normally.
TEST(Frame, BodilessRequestsAsCommandLineToolsSendThem) {
  Agent a;
  // writeScript places a script named reboot in the agent's bin directory; it appends a line to
  // reboot.log, so the test can see the command ran.
  kvtest::writeScript(a.binDir, "reboot", "echo reboot >> \"" + a.binDir + "/reboot.log\"\n");
  const std::string methodNotAllowed = "{\"error\":\"method not allowed\"}\n";
  struct Case {
    std::string requestLine;
    int status;
    std::string body;  // "" = only the status and the JSON type are checked
  };
  // As curl sends "curl -X METHOD URL": no Content-Length, no body.
  const Case cases[] = {
      {"POST /api/system/reboot", 200, "{\"ok\":true}\n"},
      {"POST /api/reset", 200, "{\"ok\":true}\n"},
      {"POST /api/subscription/update", 502, ""},
      {"POST /api/proxies/ping", 503, ""},
      {"POST /api/toggle", 400, "{\"error\":\"некорректный JSON\"}\n"},
      {"PUT /api/toggle", 405, methodNotAllowed},
      {"PATCH /api/activate", 405, methodNotAllowed},
      {"DELETE /api/reset", 405, methodNotAllowed},
      {"TRACE /api/toggle", 405, methodNotAllowed},
      {"CONNECT /api/status", 405, methodNotAllowed},
      {"PURGE /api/reset", 405, methodNotAllowed},
      // Routes that serve any method give their normal answer.
      {"TRACE /api/diagnostics", 200, ""},
      {"CONNECT /api/proxies", 503, ""},
      {"PURGE /api/proxies", 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    auto r = rawHttp(
        "127.0.0.1", a.port(),
        c.requestLine + " HTTP/1.1\r\n" + hostHeader(a.port()) + "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
    // The raw head is printed on failure to show what the server sent.
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
    EXPECT_EQ(r.header("Content-Type"), kJSONType);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The reboot really ran once its reply was out (through the recording stand-in).
  EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::exists(a.binDir + "/reboot.log"); }));
  // Exactly one line shows the reboot command ran once.
  EXPECT_EQ(kvtest::readText(a.binDir + "/reboot.log"), "reboot\n");
}

// A controller whose /version answer waits at a gate, counting the calls.
class GatedController {
 public:
  GatedController() {
    svr_.Get("/version", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        ++versionCalls_;
        // The wait releases mu_, so versionCalls() can read the count while handlers are held at
        // the gate.
        cv_.wait(lock, [this] { return open_; });
      }
      res.set_content(R"({"version":"v1.19.0","meta":true})", "application/json");
    });
    svr_.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
      ++proxiesCalls_;
      res.set_content(R"({"proxies":{"🚀 KELVANOR VPN":{"name":"🚀 KELVANOR VPN","type":"Selector","now":"B",)"
                      R"("all":["A","B"],"history":[]},"A":{"name":"A","type":"Vless","history":[]},)"
                      R"("B":{"name":"B","type":"Vless","history":[{"time":"2025-01-01T00:00:00Z","delay":77}]}}})",
                      "application/json");
    });
    svr_.set_keep_alive_max_count(1);  // no kept-alive connection delays stop()
    // bind_to_any_port returns the chosen port; listen_after_bind then serves on that socket from
    // the thread.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // Opens the gate first, so no /version handler is left blocked on cv_ while the server stops and
  // its thread is joined.
  ~GatedController() {
    open();
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // versionCalls_ is a plain int guarded by mu_, hence the lock.
  int versionCalls() {
    std::lock_guard lock(mu_);
    return versionCalls_;
  }
  int proxiesCalls() const { return proxiesCalls_; }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int versionCalls_ = 0;
  std::atomic<int> proxiesCalls_{0};
};

// The first poll starts a round of controller calls that blocks at the gate. Nine later polls join
// that round instead of starting their own, and once the gate opens all ten get the same full
// reply from one /version and one /proxies call. A poll after the round starts a new one.
TEST(Frame, OverlappingStatusPollsShareOneRoundOfControllerCalls) {
  GatedController core;
  kvtest::AgentOptions opt;
  opt.controllerPort = core.port();
  Agent a(opt);
  // Each poll runs on its own thread, so it can wait on the gated round without blocking the test.
  auto poll = [&] { return std::async(std::launch::async, [&] { return a.get("/api/status"); }); };
  std::vector<std::future<kvtest::HttpReply>> polls;
  polls.push_back(poll());
  ASSERT_TRUE(kvtest::waitFor([&] { return core.versionCalls() == 1; }));
  for (int i = 0; i < 9; ++i) polls.push_back(poll());
  // statusWaiters reaching 9 shows the nine later polls are waiting on the running round.
  ASSERT_TRUE(kvtest::waitFor([&] { return a.server->statusWaiters() == 9; }));
  EXPECT_EQ(core.versionCalls(), 1);
  // Only the round holds a thread; the polls that joined it hold none.
  EXPECT_EQ(a.workerThreads(), 1u);
  core.open();
  for (auto& p : polls) {
    auto r = p.get();
    EXPECT_EQ(r.status, 200);
    // Each reply is what it would have been alone.
    EXPECT_NE(r.body.find(R"("active_proxy":"B","arch")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("core_running":true,"core_state":"running","delay_ms":77)"), std::string::npos) << r.body;
  }
  EXPECT_EQ(core.versionCalls(), 1);
  EXPECT_EQ(core.proxiesCalls(), 1);
  // Nothing is kept once the round is over: the next poll asks again.
  EXPECT_EQ(a.get("/api/status").status, 200);
  EXPECT_EQ(core.versionCalls(), 2);
  EXPECT_EQ(core.proxiesCalls(), 2);
}

// Four status combinations from the controller. When /version fails, the reply shows the core
// stopped and falls back to the saved selected_proxy with delay 0, even if /proxies answered. When
// /version succeeds but /proxies fails, the core shows running with the same fallback.
TEST(Frame, StatusTakesTheGroupOnlyFromACoreThatAnswersItsVersion) {
  // The two calls go out together; what /proxies said counts only when
  // /version said the core runs.
  struct Case {
    const char* name;
    int version, proxies;
    bool running;
    std::string active;
    long long delay;
  };
  const Case cases[] = {
      {"both answer", 200, 200, true, "B", 77},
      {"no group", 200, 500, true, "saved", 0},
      {"version refused", 401, 200, false, "saved", 0},
      {"neither", 503, 503, false, "saved", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller per case, so each Agent sees only that case's statuses.
    httplib::Server core;
    // Handlers read c by reference; the server is stopped and joined before the iteration ends, so
    // c outlives them.
    core.Get("/version", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.version;
      res.set_content(R"({"version":"v1.19.0"})", "application/json");
    });
    core.Get("/proxies", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.proxies;
      res.set_content(R"({"proxies":{"G":{"type":"Selector","now":"B","all":["B"]},)"
                      R"("B":{"type":"Vless","history":[{"delay":77}]}}})",
                      "application/json");
    });
    core.set_keep_alive_max_count(1);
    const int port = core.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { core.listen_after_bind(); });
    {
      kvtest::AgentOptions opt = kvtest::withState(R"({"selected_proxy":"saved"})");
      opt.controllerPort = port;
      Agent a(opt);
      auto status = kv::parseJSON(a.get("/api/status").body);
      ASSERT_TRUE(status);
      EXPECT_EQ((*status)["core_running"], c.running);
      EXPECT_EQ((*status)["active_proxy"], c.active);
      EXPECT_EQ((*status)["delay_ms"], c.delay);
    }
    core.stop();
    serving.join();
  }
}

// "[::1]" listens on IPv6 only, an empty host on both families, and IPv4 addresses on IPv4 only.
// The status is expected to be 0 for the family the server does not listen on.
TEST(HttpServer, ServesIPv6AndBothFamiliesOnAnEmptyHost) {
  auto reply = [](const kv::api::Request& req, kv::api::Response& res) {
    kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}});
  };
  struct Case {
    std::string listen;
    bool v4, v6;
  };
  const Case cases[] = {
      {"[::1]:0", false, true},
      {":0", true, true},
      {"0.0.0.0:0", true, false},
      {"127.0.0.1:0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Empty early callback, default limits and the case's listen address; port 0 lets the system
    // pick a free port.
    TestServer ts(reply, {}, {}, c.listen);
    ASSERT_TRUE(ts.bound());
    const std::string request = "GET /x HTTP/1.1\r\nHost: router\r\n\r\n";
    EXPECT_EQ(rawHttp("127.0.0.1", ts.port(), request).status, c.v4 ? 200 : 0);
    EXPECT_EQ(rawHttp("::1", ts.port(), request).status, c.v6 ? 200 : 0);
  }
}

// Binding a port already held by another server fails with a fixed message. splitListenAddress
// rejects a bare port and a port above 65535, and splits ":8888" into an empty host and port 8888.
TEST(HttpServer, ListenAddressErrors) {
  kv::api::HttpServer first([](const kv::api::Request&, kv::api::Response&) {});
  ASSERT_TRUE(first.bind("127.0.0.1:0"));
  kv::api::HttpServer second([](const kv::api::Request&, kv::api::Response&) {});
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto st = second.bind(addr);
  ASSERT_FALSE(st);
  // The error text names the full address and the bind failure, in this exact wording.
  EXPECT_EQ(st.error().text, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(kv::api::splitListenAddress("8888"));
  EXPECT_FALSE(kv::api::splitListenAddress(":99999"));
  auto any = kv::api::splitListenAddress(":8888");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "");
  EXPECT_EQ(any->second, 8888);
}

}  // namespace
