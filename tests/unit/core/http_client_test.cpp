#include "core/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/endpoints.h"
#include "support/raw_http_server.h"
#include "support/test_support.h"
#include "support/tls.h"

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5 << 20, 'a'), "text/plain");
    });
    svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string seen;
      for (const auto& [k, v] : req.headers) seen += k + "=" + v + "\n";
      res.status = 201;
      res.set_content(seen + "body=" + req.body, "text/plain");
    });
    svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // /gate answers 200 once /open has been asked, 504 if that takes 3 s.
    svr.Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(gateMu);
      res.status = gateCv.wait_for(lock, std::chrono::seconds(3), [this] { return gateOpen; }) ? 200 : 504;
    });
    svr.Get("/open", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(gateMu);
        gateOpen = true;
        clientPorts.insert(req.remote_port);
      }
      gateCv.notify_all();
      res.set_content("open", "text/plain");
    });
    svr.set_keep_alive_timeout(1);  // a kept connection holds up stop() no longer than this
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    kvtest::waitFor([this] { return svr.is_running(); });
  }
  void TearDown() override {
    svr.stop();
    thread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server svr;
  int port = 0;
  std::thread thread;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  std::set<int> clientPorts;  // of the requests for /open
};

TEST_F(HttpClientTest, SendsOnlyTheGivenHeadersAndBody) {
  kv::http::Request req;
  req.method = "POST";
  req.url = url("/echo");
  req.headers = {"Content-Type: application/json", "User-Agent: kelvanor-router/1.0"};
  req.body = std::string(2000, 'b');  // large enough that libcurl would ask for 100-continue
  auto res = kv::http::perform(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_NE(res->body.find("Content-Type=application/json\n"), std::string::npos);
  EXPECT_NE(res->body.find("User-Agent=kelvanor-router/1.0\n"), std::string::npos);
  EXPECT_EQ(res->body.find("Accept="), std::string::npos);
  EXPECT_EQ(res->body.find("Expect="), std::string::npos);
  EXPECT_NE(res->body.find("body=" + std::string(2000, 'b')), std::string::npos);
}

TEST_F(HttpClientTest, CutsALongBodyAtTheCapWithoutError) {
  kv::http::Request req;
  req.url = url("/big");
  req.maxBody = 4 << 20;
  auto res = kv::http::perform(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), size_t{4 << 20});
  EXPECT_TRUE(res->truncated);
}

TEST_F(HttpClientTest, StreamsToASink) {
  kv::http::Request req;
  req.url = url("/big");
  req.maxBody = 1000;
  size_t got = 0;
  req.sink = [&](const char*, size_t n) {
    got += n;
    return true;
  };
  auto res = kv::http::perform(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(got, 1000u);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpClientTest, TimeLimitAndRefusedConnectionAreErrors) {
  kv::http::Request req;
  req.url = url("/slow");
  req.timeoutMs = 200;
  auto slow = kv::http::perform(req);
  ASSERT_FALSE(slow);
  // The error names the server only: scheme, host and port.
  EXPECT_EQ(slow.error().text.rfind("Get \"" + url("") + "\": ", 0), 0u) << slow.error().text;

  int closed = kvtest::freePort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed);
  req.url = "http://user:Pa55@127.0.0.1:" + std::to_string(closed) + "/s/Tok3n/router?k=Tok3n#Tok3n";
  auto refused = kv::http::perform(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("Get \"" + origin + "\": ", 0), 0u) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("Tok3n"), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("Pa55"), std::string::npos) << refused.error().text;
}

TEST_F(HttpClientTest, RequestsSideBySideEachGetTheirOwnResult) {
  auto get = [this](const std::string& path) {
    kv::http::Request req;
    req.url = url(path);
    req.timeoutMs = 5000;
    return req;
  };
  std::vector<kv::http::Request> reqs = {get("/gate"), get("/open"), get("/big"), get("/nothing")};
  reqs[2].maxBody = 10;
  reqs[3].url = "http://127.0.0.1:" + std::to_string(kvtest::freePort()) + "/s/Tok3n";
  auto results = kv::http::performAll(reqs);
  ASSERT_EQ(results.size(), 4u);
  // /gate waits for /open: one after the other it would have said 504.
  ASSERT_TRUE(results[0]) << results[0].error().text;
  EXPECT_EQ(results[0]->status, 200);
  ASSERT_TRUE(results[1]);
  EXPECT_EQ(results[1]->body, "open");
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2]->body, "aaaaaaaaaa");
  EXPECT_TRUE(results[2]->truncated);
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().text.rfind("Get \"http://127.0.0.1:", 0), 0u) << results[3].error().text;
  EXPECT_EQ(results[3].error().text.find("Tok3n"), std::string::npos);
  EXPECT_TRUE(kv::http::performAll({}).empty());
}

TEST_F(HttpClientTest, RequestsSideBySideReuseTheirConnections) {
  kv::http::Request req;
  req.url = url("/open");
  req.keepAlive = true;
  for (int i = 0; i < 3; ++i) {
    for (auto& r : kv::http::performAll({req, req})) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "open");
    }
  }
  std::lock_guard lock(gateMu);
  EXPECT_LE(clientPorts.size(), 2u);
}

// Answers that end badly after the status line: what the client makes of
// them with and without keepPartialBody.
TEST(HttpClientReadErrors, StatusKnownOnceTheHeadersArrived) {
  using kvtest::RawHttpServer;
  using End = RawHttpServer::End;
  const std::string part = "{\"query\":\"203.0.113.9\"}";
  struct Case {
    const char* name;
    RawHttpServer::Answer answer;
    bool keepPartial;
    bool wantOk;
    long wantStatus;  // also what onStatus must have seen (0: not called)
    std::string wantBody;
    bool wantReadError;
  };
  const Case cases[] = {
      {"headers then silence", {RawHttpServer::head(200, 100), End::Stall}, true, true, 200, "", true},
      {"headers then silence, no partial bodies",
       {RawHttpServer::head(200, 100), End::Stall},
       false,
       false,
       200,
       "",
       false},
      {"headers, part of the body, reset",
       {RawHttpServer::head(200, 500) + part, End::Reset},
       true,
       true,
       200,
       part,
       true},
      {"404 headers then reset", {RawHttpServer::head(404, 50), End::Reset}, true, true, 404, "", true},
      {"a status line alone is no answer",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", End::Reset},
       true,
       false,
       0,
       "",
       false},
      {"whole answer", {RawHttpServer::head(200, part.size()) + part, End::Close}, true, true, 200, part, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const std::string&) { return c.answer; });
    kv::http::Request req;
    req.url = server.base() + "/json/";
    req.timeoutMs = 400;
    req.keepPartialBody = c.keepPartial;
    long seen = 0;
    req.onStatus = [&seen](long status) {
      seen = status;
      return true;
    };
    auto r = kv::http::perform(req);
    EXPECT_EQ(seen, c.wantStatus);
    ASSERT_EQ(r.has_value(), c.wantOk) << (r ? r->body : r.error().text);
    if (!r) {
      EXPECT_TRUE(r.error().text.starts_with("Get \"" + server.base() + "\": ")) << r.error().text;
      continue;
    }
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->body, c.wantBody);
    EXPECT_EQ(r->readError.has_value(), c.wantReadError);
    if (r->readError) {
      EXPECT_TRUE(r->readError->text.starts_with("Get \"" + server.base() + "\": ")) << r->readError->text;
    }
  }
}

TEST(HttpClientReadErrors, RedirectsAreNotTheFinalAnswer) {
  using kvtest::RawHttpServer;
  // A redirect whose target fails before its headers: a transport failure,
  // not a 302 with an empty body.
  const int nobody = kvtest::freePort();
  RawHttpServer server([&](const std::string&) {
    return RawHttpServer::Answer{
        RawHttpServer::head(302, 0, "Location: http://127.0.0.1:" + std::to_string(nobody) + "/x\r\n")};
  });
  kv::http::Request req;
  req.url = server.base() + "/start";
  req.keepPartialBody = true;
  auto r = kv::http::perform(req);
  ASSERT_FALSE(r) << r->status;
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /start HTTP/1.1"});
}

TEST(HttpClientRedirects, ARequestThatFollowsNoneGetsTheRedirectItself) {
  using kvtest::RawHttpServer;
  std::atomic<int> followed{0};
  RawHttpServer target([&](const std::string&) {
    ++followed;
    return RawHttpServer::Answer{RawHttpServer::head(200, 5) + "final"};
  });
  RawHttpServer server([&](const std::string&) {
    return RawHttpServer::Answer{RawHttpServer::head(302, 5, "Location: " + target.base() + "/x\r\n") + "moved"};
  });
  for (bool keepPartial : {false, true}) {
    SCOPED_TRACE(keepPartial);
    kv::http::Request req;
    req.url = server.base() + "/start";
    req.followRedirects = false;
    req.keepPartialBody = keepPartial;
    long seenStatus = 0;
    req.onStatus = [&](long status) {
      seenStatus = status;
      return true;
    };
    auto r = kv::http::perform(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "moved");
    EXPECT_EQ(seenStatus, 302);
  }
  EXPECT_EQ(followed, 0);
}

// Redirects: a request that began with https stays on https; a plain-http
// request may go either way.
TEST(HttpClientRedirects, HttpsNeverFallsBackToHttp) {
  kvtest::TempDir dir;
  const kvtest::TestCerts certs = kvtest::makeTestCerts(dir.path());
  httplib::SSLServer secure(certs.certPem.c_str(), certs.keyPem.c_str());
  httplib::Server plain;
  int securePort = secure.bind_to_any_port("127.0.0.1");
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  const std::string secureBase = "https://127.0.0.1:" + std::to_string(securePort);
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(plainPort);
  std::atomic<int> plainFinals{0};
  for (httplib::Server* s : {static_cast<httplib::Server*>(&secure), &plain}) {
    s->Get("/to-http",
           [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plainBase + "/final"); });
    s->Get("/to-https",
           [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secureBase + "/final"); });
  }
  secure.Get("/final",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  plain.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
    ++plainFinals;
    res.set_content("plain", "text/plain");
  });
  std::thread t1([&] { secure.listen_after_bind(); });
  std::thread t2([&] { plain.listen_after_bind(); });
  ASSERT_TRUE(kvtest::waitFor([&] { return secure.is_running() && plain.is_running(); }));
  const kv::Endpoints saved = kv::endpoints();
  kv::endpoints().extraCAFile = certs.caPem;

  struct Case {
    const char* name;
    std::string url;
    std::string wantBody;  // empty: the request fails
  };
  const Case cases[] = {
      {"https to http refused", secureBase + "/to-http", ""},
      {"https to https followed", secureBase + "/to-https", "secure"},
      {"http to http followed", plainBase + "/to-http", "plain"},
      {"http to https followed", plainBase + "/to-https", "secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int finalsBefore = plainFinals;
    kv::http::Request req;
    req.url = c.url;
    req.keepPartialBody = true;
    auto r = kv::http::perform(req);
    if (c.wantBody.empty()) {
      ASSERT_FALSE(r) << r->status << " " << r->body;
      EXPECT_TRUE(r.error().text.starts_with("Get \"" + secureBase + "\": ")) << r.error().text;
      EXPECT_EQ(plainFinals, finalsBefore);  // the plain server was never asked
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.wantBody);
    }
  }
  kv::endpoints() = saved;
  secure.stop();
  plain.stop();
  t1.join();
  t2.join();
}

// A refused certificate or a failed handshake is an error of kind TLS (the
// background refresh then checks the clock); other failures are not.
TEST(HttpClientErrors, TLSFailuresAreToldApart) {
  kvtest::TempDir dir;
  const kvtest::TestCerts certs = kvtest::makeTestCerts(dir.path());
  httplib::SSLServer secure(certs.certPem.c_str(), certs.keyPem.c_str());
  httplib::Server plain;
  for (httplib::Server* s : {static_cast<httplib::Server*>(&secure), &plain}) {
    s->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  }
  const std::string secureHost = "127.0.0.1:" + std::to_string(secure.bind_to_any_port("127.0.0.1"));
  const std::string plainHost = "127.0.0.1:" + std::to_string(plain.bind_to_any_port("127.0.0.1"));
  std::thread t1([&] { secure.listen_after_bind(); });
  std::thread t2([&] { plain.listen_after_bind(); });
  ASSERT_TRUE(kvtest::waitFor([&] { return secure.is_running() && plain.is_running(); }));
  const kv::Endpoints saved = kv::endpoints();

  struct Case {
    const char* name;
    std::string url;
    std::string caFile;                 // trusted besides the system's bundle
    std::optional<kv::ErrorKind> want;  // none: success
  } cases[] = {
      {"certificate of an unknown authority", "https://" + secureHost + "/x", "", kv::ErrorKind::TLS},
      {"no TLS on the other side", "https://" + plainHost + "/x", certs.caPem, kv::ErrorKind::TLS},
      {"nobody listens", "http://127.0.0.1:" + std::to_string(kvtest::freePort()) + "/x", "", kv::ErrorKind::Connect},
      {"trusted certificate", "https://" + secureHost + "/x", certs.caPem, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::endpoints().extraCAFile = c.caFile;
    kv::http::Request req;
    req.url = c.url;
    auto r = kv::http::perform(req);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.want) << r.error().text;
    EXPECT_EQ(r.error().wrap("prefix").kind, *c.want);
  }
  kv::endpoints() = saved;
  secure.stop();
  plain.stop();
  t1.join();
  t2.join();
}

}  // namespace

// What a failed transfer tells the user rests on its kind: a connection
// nobody took, the time limit, a broken connection. The client's own words
// travel as the error's detail, and a layer's prefix keeps them at the end.
TEST(HttpClientErrors, TransportFailuresAreToldApart) {
  using kvtest::RawHttpServer;
  using End = RawHttpServer::End;
  struct Case {
    const char* name;
    std::optional<RawHttpServer::Answer> answer;  // none: nobody listens
    kv::ErrorKind want;
  } cases[] = {
      {"nobody listens", std::nullopt, kv::ErrorKind::Connect},
      {"no answer in time", RawHttpServer::Answer{"", End::Stall}, kv::ErrorKind::Timeout},
      {"reset before any answer", RawHttpServer::Answer{"", End::Reset}, kv::ErrorKind::Network},
      {"closed before any answer", RawHttpServer::Answer{"", End::Close}, kv::ErrorKind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawHttpServer> server;
    std::string url = "http://127.0.0.1:" + std::to_string(kvtest::freePort()) + "/x";
    if (c.answer) {
      server.emplace([&](const std::string&) { return *c.answer; });
      url = "http://" + server->hostPort() + "/x";
    }
    kv::http::Request req;
    req.url = url;
    req.timeoutMs = 400;
    auto r = kv::http::perform(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want) << r.error().text;
    EXPECT_EQ(r.error().detail, r.error().text);
    const kv::Error wrapped = r.error().wrap("не удалось скачать подписку");
    EXPECT_EQ(wrapped.kind, c.want);
    EXPECT_TRUE(wrapped.text.ends_with(wrapped.detail));
  }
  // A name that does not resolve, told from the code alone (a real lookup
  // would leave this machine).
  EXPECT_EQ(kv::http::transportKind(CURLE_COULDNT_RESOLVE_HOST), kv::ErrorKind::Resolve);
  EXPECT_EQ(kv::http::transportKind(CURLE_PEER_FAILED_VERIFICATION), kv::ErrorKind::TLS);
  EXPECT_EQ(kv::http::transportKind(CURLE_UNSUPPORTED_PROTOCOL), kv::ErrorKind::Other);
  EXPECT_EQ(kv::http::answerKind(404), kv::ErrorKind::Refused);
  EXPECT_EQ(kv::http::answerKind(503), kv::ErrorKind::Unavailable);
}

namespace {

// Only the named headers of the final answer are kept: a redirect's go with it.
TEST(HttpClientHeaders, TheFinalAnswersNamedHeadersAreKept) {
  using kvtest::RawHttpServer;
  RawHttpServer target([&](const std::string&) {
    return RawHttpServer::Answer{RawHttpServer::head(200, 2,
                                                     "Subscription-Userinfo:   upload=1; total=9  \r\n"
                                                     "X-Other: no\r\n") +
                                 "ok"};
  });
  RawHttpServer server([&](const std::string&) {
    return RawHttpServer::Answer{
        RawHttpServer::head(302, 0, "Location: " + target.base() + "/x\r\nsubscription-userinfo: upload=666\r\n")};
  });
  kv::http::Request req;
  req.url = server.base() + "/start";
  req.captureHeaders = {"subscription-userinfo"};
  auto r = kv::http::perform(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r->headers, (Headers{{"subscription-userinfo", "upload=1; total=9"}}));
  req.captureHeaders.clear();
  r = kv::http::perform(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->headers.empty());
}

// keepGoing ends a stream that would otherwise run for its whole time limit.
TEST(HttpClientHeaders, KeepGoingEndsALongStream) {
  using kvtest::RawHttpServer;
  RawHttpServer server([&](const std::string&) {
    return RawHttpServer::Answer{RawHttpServer::head(200, 1000) + "first line\n", RawHttpServer::End::Stall};
  });
  kv::http::Request req;
  req.url = server.base() + "/traffic";
  req.timeoutMs = 5000;
  std::string seen;
  req.sink = [&](const char* data, size_t size) {
    seen.append(data, size);
    return true;
  };
  req.keepGoing = [&] { return seen.empty(); };
  auto r = kv::http::perform(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, kv::ErrorKind::Timeout) << r.error().text;  // ended by keepGoing, not the limit
  EXPECT_EQ(seen, "first line\n");
}

}  // namespace
