#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/http_client.h"
#include "support/test_support.h"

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
  EXPECT_EQ(slow.error().text.rfind("Get \"" + url("/slow") + "\": ", 0), 0u) << slow.error().text;

  int closed = kvtest::freePort();
  req.url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  auto refused = kv::http::perform(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("Get \"" + req.url + "\": ", 0), 0u) << refused.error().text;
}

}  // namespace
