#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/http_server.h"
#include "harness.h"

namespace {

using kvtest::Agent;
using kvtest::http;

const char* kJSONType = "application/json; charset=utf-8";

TEST(Frame, MethodsAndDecodingFailures) {
  Agent a;
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string reply;
  };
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
    SCOPED_TRACE(c.name);
    auto r = http(a.port(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(r.header("Content-Type"), kJSONType);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST(Frame, UnknownPathsAreThePanelsPlainNotFound) {
  Agent a;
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
  EXPECT_EQ(r.body.back(), '\n');
}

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
    std::string path = c.method == "GET" ? "/api/status" : "/api/toggle";
    auto r = http(a.port(), c.method, path, R"({"enabled":false})", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"запрос с чужого сайта отклонён\"}\n");
    }
  }
}

TEST(HttpServer, EachConnectionRunsOnItsOwnThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slowStarted{0};
  kv::api::HttpServer server([&](const kv::api::Request& req, kv::api::Response& res) {
    if (req.path == "/slow") {
      ++slowStarted;
      released.wait();
    }
    if (req.path == "/throw") throw std::runtime_error("boom");
    kv::api::writeJSON(res, 200, kv::Json{{"path", req.path}});
  });
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });

  std::vector<std::future<kvtest::HttpReply>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return http(server.port(), "GET", "/slow"); }));
  }
  ASSERT_TRUE(kvtest::waitFor([&] { return slowStarted == 12; }));
  // Twelve requests are blocked (more than any fixed pool); another still answers.
  auto fast = http(server.port(), "GET", "/fast");
  EXPECT_EQ(fast.status, 200);
  auto thrown = http(server.port(), "GET", "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "{\"error\":\"boom\"}\n");
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  server.stop();
  serving.join();
}

TEST(HttpServer, ListenAddressErrors) {
  kv::api::HttpServer first([](const kv::api::Request&, kv::api::Response&) {});
  ASSERT_TRUE(first.bind("127.0.0.1:0"));
  kv::api::HttpServer second([](const kv::api::Request&, kv::api::Response&) {});
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto st = second.bind(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(kv::api::splitListenAddress("8888"));
  EXPECT_FALSE(kv::api::splitListenAddress(":99999"));
  auto any = kv::api::splitListenAddress(":8888");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->first, "");
  EXPECT_EQ(any->second, 8888);
}

}  // namespace
