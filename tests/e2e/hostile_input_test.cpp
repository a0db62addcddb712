// The built program fed deeply nested JSON where it reads JSON from outside:
// it answers like for any undecodable document and keeps running.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

using kvtest::Child;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Sandbox {
  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string data = dir.file("data");
  Sandbox() {
    for (const char* tool : {"nft", "iptables", "ip6tables", "uci", "wifi", "reboot"}) {
      kvtest::writeScript(bin, tool, std::string("echo \"") + tool + " $*\" >> " + bin + "/tools.log\nexit 1\n");
    }
  }
  std::unique_ptr<Child> start(const std::string& listen) const {
    const char* path = std::getenv("PATH");
    return std::make_unique<Child>(
        std::vector<std::string>{KV_AGENT_DEV_BIN, "-listen", listen, "-data", data, "-mihomo-api",
                                 "127.0.0.1:" + std::to_string(kvtest::freePort())},
        std::map<std::string, std::string>{{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"KV_DEV_FS_ROOT", dir.file("root")}},
        dir.path());
  }
};

TEST(HostileInput, DeeplyNestedBodiesGetEachEndpointsDecodeErrorAndTheAgentLives) {
  Sandbox sb;
  const int port = kvtest::freePort();
  auto agent = sb.start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
      << agent->output();

  // A few KiB: 4,000 levels inside an otherwise valid request.
  const std::string body = "{\"x\":" + nested(4000) + ",\"mode\":\"zz\"}";
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/api/activate", "некорректный JSON"},
      {"/api/toggle", "некорректный JSON"},
      {"/api/mode", "неизвестный режим"},
      {"/api/proxies/select", "укажите group и name"},
      {"/api/devices/policy", "укажите корректный IPv4 устройства"},
      {"/api/rules", "некорректный JSON"},
      {"/api/ota/auto", "некорректный JSON"},
      {"/api/wifi", "некорректный JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = kvtest::http(port, "POST", c.path, body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    ASSERT_TRUE(agent->running()) << agent->output();
    EXPECT_EQ(kvtest::http(port, "GET", "/api/status").status, 200);
  }
  // Nesting of a hundred levels is an ordinary request.
  auto ok = kvtest::http(port, "POST", "/api/mode", "{\"x\":" + nested(100) + ",\"mode\":\"game\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"mode\":\"game\",\"ok\":true}\n");
  EXPECT_EQ(kvtest::http(port, "GET", "/api/status").status, 200);
  EXPECT_TRUE(agent->running());
}

TEST(HostileInput, DeeplyNestedStateFileIsAFatalLoadError) {
  Sandbox sb;
  kvtest::writeText(sb.data + "/state.json", "{\"custom_rules\":[" + nested(100000) + "]}");
  auto agent = sb.start("127.0.0.1:" + std::to_string(kvtest::freePort()));
  EXPECT_EQ(agent->wait(), 1);
  std::string out = agent->output();
  EXPECT_NE(out.find("load state: json: document nested deeper than"), std::string::npos) << out;
}

}  // namespace
