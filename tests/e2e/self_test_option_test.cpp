// "-self-test" of the built program: the check a new build passes before the
// self-update lets it replace the running agent.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

using kvtest::Child;

// Every file under dir with its bytes and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    out[name] = kvtest::readText(dir + "/" + name) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
  }
  ::closedir(d);
  return out;
}

struct SelfTest : ::testing::Test {
  kvtest::TempDir dir;
  std::string data = dir.file("data");
  std::string tmp = dir.file("tmp");
  void SetUp() override {
    kvtest::writeText(data + "/state.json",
                      R"({"sub_url": "https://subs.example/s/x", "enabled": true, "mihomo_secret": "s1"})");
    kvtest::writeText(data + "/config.yaml", "external-controller: 127.0.0.1:9090\nsecret: s1\n");
    kvtest::writeText(tmp + "/.keep", "");
    for (const char* tool : {"nft", "iptables"}) {
      kvtest::writeScript(dir.file("bin"), tool, "echo \"$0 $*\" >> " + dir.file("firewall.log") + "\nexit 1\n");
    }
  }
  std::pair<int, std::string> run(std::vector<std::string> args) {
    args.insert(args.begin(), KV_AGENT_BIN);
    const char* path = std::getenv("PATH");
    Child c(args, {{"TMPDIR", tmp}, {"PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}});
    int code = c.wait(std::chrono::seconds(60));
    return {code, c.output()};
  }
};

TEST_F(SelfTest, PassesOnACopyAndLeavesTheDataFolderAndTheCoreAlone) {
  // A core running with the exact command line this agent would give it:
  // a normal start stops such a leftover, the self-test must not.
  const std::string core = dir.file("mihomo");
  kvtest::writeScript(dir.path(), "mihomo", "exec sleep 60\n");
  Child running({core, "-d", data + "/core", "-f", data + "/config.yaml"});
  const auto before = snapshot(data);
  // Its options are those the running agent was started with (whose port is
  // taken: the self-test serves on a loopback port of its own).
  const int port = kvtest::freePort();
  auto [code, out] =
      run({"-self-test", "-listen", "127.0.0.1:" + std::to_string(port), "-data", data, "-mihomo", core});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "self-test: passed\n");
  EXPECT_EQ(snapshot(data), before);
  EXPECT_TRUE(running.running()) << "the core was touched";
  EXPECT_FALSE(kvtest::exists(dir.file("firewall.log")));
  EXPECT_EQ(snapshot(tmp).size(), 1u) << "a scratch folder was left";
}

TEST_F(SelfTest, FailsOnAStateItCannotLoad) {
  kvtest::writeText(data + "/state.json", R"({"enabled": "yes"})");
  auto [code, out] = run({"-self-test", "-data", data, "-mihomo", dir.file("no-core")});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.rfind("self-test: load state: ", 0), 0u) << out;
  EXPECT_EQ(snapshot(tmp).size(), 1u) << "a scratch folder was left";
}

TEST_F(SelfTest, WithoutAStateFileItRunsOnTheDefaults) {
  auto [code, out] = run({"-self-test", "-data", dir.file("never-written"), "-mihomo", dir.file("no-core")});
  EXPECT_EQ(code, 0) << out;
  EXPECT_FALSE(kvtest::exists(dir.file("never-written")));
}

TEST_F(SelfTest, TheUsageListsIt) {
  auto [code, out] = run({"-h"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("  -self-test\n    \tCheck this program on a copy of the state and a loopback port, then exit\n"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("-mihomo-api string"), out.find("-self-test"));
  EXPECT_LT(out.find("-self-test"), out.find("-service-cmd string"));
}

}  // namespace
