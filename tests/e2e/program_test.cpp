// The built program as a process: command line, start-up, banner, exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/platform.h"
#include "support/test_support.h"

namespace {

using kvtest::Child;

// A scratch folder with recording fakes of nft and iptables first on PATH:
// a started core makes the agent run them, and this machine's firewall must
// never be touched.
struct Sandbox {
  // Declared first so that the two paths below, built in their initialisers from dir.file, see a
  // folder that already exists; bin holds the fakes and data is left uncreated for the agent.
  kvtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string data = dir.file("data");
  // Each fake appends its own name and arguments to bin/firewall.log and then fails, so that file
  // exists only if the agent ran a firewall tool; tests read its absence as "no core was started".
  Sandbox() {
    for (const char* tool : {"nft", "iptables", "ip6tables"}) {
      kvtest::writeScript(bin, tool, std::string("echo \"") + tool + " $*\" >> " + bin + "/firewall.log\nexit 1\n");
    }
  }
  // The fakes' folder goes ahead of the inherited PATH, with a fallback when PATH is unset. TZ is
  // fixed to UTC so the agent's log timestamps do not follow the host's zone.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"TZ", "UTC"}};
  }
  // The built agent becomes argv[0], and the scratch folder is its working directory, so relative
  // paths given to it resolve inside the sandbox.
  std::unique_ptr<Child> start(std::vector<std::string> args) const {
    args.insert(args.begin(), KV_AGENT_BIN);
    return std::make_unique<Child>(args, env(), dir.path());
  }
};

// The start-up log's last two lines: what runs, then the banner.
std::string bannerPattern(const std::string& listen) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} kelvanor-router 2\.5\.0 arch=)" + std::string(kv::kArch) +
         R"(; libcurl/[^\n]*; libmicrohttpd/[^\n]*; mbedTLS/[^\n]*; libyaml/[^\n]*; core [^\n]+ at [^\n]+\n)" +
         R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} KELVANOR Router Agent v2\.5\.0 listening on )" +
         std::regex_replace(listen, std::regex(R"([.\[\]])"), R"(\$&)") + R"( \(platform=linux arch=)" + kv::kArch +
         R"(\)\n)";
}

// -mihomo points at a path that does not exist, and no state is written, so the agent starts
// unpaired with its defaults.
TEST(Program, FirstStartServesThePanelAndWritesNothing) {
  Sandbox sb;
  int port = kvtest::freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  auto agent = sb.start({"-listen", listen, "-data", sb.data, "-mihomo", sb.dir.file("no-core")});
  // Waiting for the panel first means both start-up lines are already logged; regex_match then
  // requires the whole output to be exactly those two lines.
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/").status == 200; })) << agent->output();
  EXPECT_TRUE(std::regex_match(agent->output(), std::regex(bannerPattern(listen)))) << agent->output();
  auto status = kvtest::http(port, "GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"paired\":false"), std::string::npos);
  EXPECT_NE(status.body.find("\"mode\":\"smart\""), std::string::npos);
  EXPECT_NE(status.body.find("\"auto_update_os\":true"), std::string::npos);
  EXPECT_FALSE(kvtest::exists(sb.data));
  EXPECT_FALSE(kvtest::exists(sb.bin + "/firewall.log"));  // no core start attempted
}

TEST(Program, HelpAndBadCommandLines) {
  Sandbox sb;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string needle;
  };
  // Both help flags exit 0 and both errors exit 2, and every case prints the usage text, which
  // contains "-listen string".
  const Case cases[] = {
      {"-h", {"-h"}, 0, "-service-cmd string"},
      {"-help", {"-help"}, 0, "Clash REST API address"},
      {"unknown option", {"-port", "80"}, 2, "flag provided but not defined: -port"},
      {"missing value", {"-listen"}, 2, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = sb.start(c.args);
    EXPECT_EQ(agent->wait(), c.code);
    EXPECT_NE(agent->output().find(c.needle), std::string::npos) << agent->output();
    EXPECT_NE(agent->output().find("-listen string"), std::string::npos);
  }
}

// -version names the agent, its architecture and each library as the
// program runs with it; the start-up log says the same in one line.
TEST(Program, VersionNamesTheAgentAndItsLibraries) {
  Sandbox sb;
  // Run without the sandbox's environment, since -version starts nothing.
  auto [code, out] = kvtest::run({KV_AGENT_BIN, "-version"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("kelvanor-router 2\\.5\\.0 arch=" + std::string(kv::kArch) +
                                               "\n"
                                               R"(libcurl/\d+\.\d+\.\d+ [^\n]*(OpenSSL|mbedTLS)/[^\n]+\n)"
                                               R"(libmicrohttpd/\d+\.\d+\.\d+\n)"
                                               R"(mbedTLS/[23]\.\d+\.\d+\n)"
                                               R"(libyaml/\d+\.\d+\.\d+\n)")))
      << out;

  int port = kvtest::freePort();
  auto agent = sb.start({"-listen", "127.0.0.1:" + std::to_string(port), "-data", sb.data});
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }));
  // In ECMAScript regex "$" matches only the end of the input, so every newline except the last
  // turns into "; ". The trailing one is then dropped: "a\nb\n" becomes "a; b\n" and then "a; b".
  std::string joined = std::regex_replace(out, std::regex("\n(?!$)"), "; ");
  joined.pop_back();
  std::string log = agent->output();
  // The same line names the core program's release after them.
  EXPECT_NE(log.find(" " + joined + "; core "), std::string::npos) << log << "\nwanted: " << joined;
}

TEST(Program, BadStateFileIsFatal) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> prepare;
    std::string needle;
  };
  const Case cases[] = {
      {"invalid JSON", [](const std::string& d) { kvtest::writeText(d + "/state.json", "{\"enabled\": tru"); },
       "load state: "},
      {"wrong type", [](const std::string& d) { kvtest::writeText(d + "/state.json", R"({"enabled":"yes"})"); },
       "load state: "},
      {"unreadable (a folder)", [](const std::string& d) { kvtest::writeText(d + "/state.json/x", ""); },
       "load state: read "},
  };
  // Each case gets a fresh sandbox, because the cases leave different things at data/state.json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    c.prepare(sb.data);
    auto agent = sb.start({"-listen", "127.0.0.1:" + std::to_string(kvtest::freePort()), "-data", sb.data});
    // Exit code 1; the first line must be the timestamped "load state: " error, and the banner
    // must never appear, so the failure comes before listening.
    EXPECT_EQ(agent->wait(), 1);
    std::string out = agent->output();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} load state: )"))) << out;
    EXPECT_NE(out.find(c.needle), std::string::npos) << out;
    EXPECT_EQ(out.find("KELVANOR Router Agent"), std::string::npos);
  }
}

// The first agent holds the port so the second one's bind fails.
TEST(Program, PortInUseLogsTheBannerThenFails) {
  Sandbox sb;
  int port = kvtest::freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  auto first = sb.start({"-listen", listen, "-data", sb.data});
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }));
  auto second = sb.start({"-listen", listen, "-data", sb.data});
  EXPECT_EQ(second->wait(), 1);
  std::string out = second->output();
  // The whole output must be the banner followed by the bind error, so the banner is logged before
  // the socket is bound. Only dots are escaped here, which is enough for an IPv4 address.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(bannerPattern(listen) + R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp )" +
                 std::regex_replace(listen, std::regex(R"(\.)"), R"(\.)") + R"(: bind: address already in use\n)")))
      << out;
}

TEST(Program, AutoStartOnlyWhenEnabledPairedAndProfilePresent) {
  const std::string paired = R"({"sub_url":"http://127.0.0.1:1/s/x/router","enabled":true,"mihomo_secret":"s3cret"})";
  struct Case {
    const char* name;
    std::string state;
    bool profile;
    bool coreMissing;
    std::string warning;  // "" = no warning line expected
    bool coreAnswers;
  };
  // Only the case with a missing core expects a warning line, completed by the core path it was
  // given; every other case fails on any "warning" in the output.
  const Case cases[] = {
      {"paired and enabled, no profile", paired, false, false, "", false},
      {"not enabled", R"({"sub_url":"http://x/router","enabled":false})", true, false, "", false},
      {"not paired", R"({"enabled":true})", true, false, "", false},
      {"core program missing", paired, true, true, "auto-start mihomo warning: ядро mihomo не найдено по пути ", false},
      {"starts the core", paired, true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    int port = kvtest::freePort(), api = kvtest::freePort();
    // Mode 0600, as for the agent's own state file.
    kvtest::writeText(sb.data + "/state.json", c.state, 0600);
    if (c.profile) {
      // The profile's controller port and secret match -mihomo-api and mihomo_secret, so the agent
      // can reach the fake core's API once it has started.
      kvtest::writeText(sb.data + "/config.yaml", "mode: rule\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
                                                      "\nsecret: \"s3cret\"\nproxies:\n");
    }
    // The real fake core, or a path inside the sandbox that was never created.
    std::string core = c.coreMissing ? sb.dir.file("missing-core") : KV_FAKE_fake_core;
    auto agent = sb.start({"-listen", "127.0.0.1:" + std::to_string(port), "-data", sb.data, "-mihomo", core,
                           "-mihomo-api", "127.0.0.1:" + std::to_string(api)});
    ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }));
    std::string out = agent->output();
    if (c.warning.empty()) {
      EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.warning + core), std::string::npos) << out;
    }
    if (c.coreAnswers) {
      EXPECT_TRUE(kvtest::waitFor([&] {
        return kvtest::http(port, "GET", "/api/status").body.find("\"core_running\":true") != std::string::npos;
      })) << agent->output();
      // The agent opened the firewall for the core's TUN device (through the fakes).
      EXPECT_NE(kvtest::readText(sb.bin + "/firewall.log").find("kv-tun"), std::string::npos);
    } else {
      // With no core started, status reports it as not running right after start-up.
      EXPECT_NE(kvtest::http(port, "GET", "/api/status").body.find("\"core_running\":false"), std::string::npos);
    }
    // The agent is killed and reaped before the next case reuses nothing but the binaries.
    agent->kill();
    agent->wait();
    // The core ends with its agent; anything still left is cleaned up here.
    kvtest::run({"/usr/bin/pkill", "-9", "-f", std::string(KV_FAKE_fake_core) + " -d " + sb.data});
  }
}

// sing-box changes into -D before it reads -c: with the plain-Linux default
// of a relative data folder the core starts only because the agent made the
// folder absolute. The start-up log names the core's release.
TEST(Program, SingboxStartsFromARelativeDataFolder) {
  // The data folder is passed as the relative "data", which resolves inside the working directory
  // sb.dir, that is, to sb.data, where the state and config.json are written.
  Sandbox sb;
  int port = kvtest::freePort(), api = kvtest::freePort();
  kvtest::writeText(sb.data + "/state.json",
                    R"({"sub_url":"http://127.0.0.1:1/s/x/router","enabled":true,"mihomo_secret":"s3cret"})", 0600);
  kvtest::writeText(
      sb.data + "/config.json",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" + std::to_string(api) +
          R"(","secret":"s3cret","default_mode":"rule"}},"outbounds":[{"type":"direct","tag":"direct"}]})");
  // The sandbox environment plus the release for the fake core to report; the log is then expected
  // to name sing-box 1.13.3.
  auto env = sb.env();
  env["FAKE_SINGBOX_VERSION"] = "1.13.3";
  // Child is built directly rather than through sb.start, so that the extended environment is
  // used.
  Child agent({KV_AGENT_BIN, "-listen", "127.0.0.1:" + std::to_string(port), "-data", "data", "-core", "singbox",
               "-mihomo", KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api)},
              env, sb.dir.path());
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }));
  // core_running turning true shows the core started despite the relative -data.
  EXPECT_TRUE(kvtest::waitFor([&] {
    return kvtest::http(port, "GET", "/api/status").body.find("\"core_running\":true") != std::string::npos;
  })) << agent.output();
  EXPECT_NE(agent.output().find(std::string("; core sing-box 1.13.3 at ") + KV_FAKE_fake_core + "\n"),
            std::string::npos)
      << agent.output();
  agent.kill();
  agent.wait();
}

}  // namespace
