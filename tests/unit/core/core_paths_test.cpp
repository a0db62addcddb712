#include "core/core_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs_root.h"
#include "support/test_support.h"

namespace {

class CorePaths : public ::testing::Test {
 protected:
  void SetUp() override { kv::setFsRoot(root.path()); }
  void TearDown() override { kv::setFsRoot(""); }
  kvtest::TempDir root;
};

// -core singbox without -mihomo finds sing-box where the packages put it;
// -mihomo given, or the mihomo core, keeps the program path.
TEST_F(CorePaths, CoreProgramByCoreAndPlatform) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // under the fs root
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"OpenWrt package", {"/usr/bin/sing-box"}, {"-core", "singbox"}, "/usr/bin/sing-box"},
      {"Entware package", {"/opt/bin/sing-box"}, {"-core", "singbox"}, "/opt/bin/sing-box"},
      {"nothing installed", {}, {"-core", "singbox"}, "/usr/bin/sing-box"},
      {"-mihomo given", {"/usr/bin/sing-box"}, {"-core", "singbox", "-mihomo", "/srv/sb"}, "/srv/sb"},
      {"-mihomo given first", {"/opt/bin/sing-box"}, {"-mihomo=/srv/sb", "-core=singbox"}, "/srv/sb"},
      {"mihomo core", {"/usr/bin/sing-box"}, {"-core", "mihomo"}, "/usr/bin/mihomo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir r;
    kv::setFsRoot(r.path());
    for (const auto& f : c.files) kvtest::writeText(r.path() + f, "", 0755);
    kv::Options defaults;
    defaults.mihomo = "/usr/bin/mihomo";
    defaults.data = "/etc/kelvanor-router";
    auto parsed = kv::parseOptions(c.args, defaults);
    kv::settleOptionPaths(parsed);
    EXPECT_EQ(parsed.options.mihomo, c.want);
  }
}

// sing-box changes into -D before it reads -c: the data folder must be absolute.
TEST_F(CorePaths, DataFolderMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"./data", std::string(cwd) + "/data"},
      {"data/", std::string(cwd) + "/data"},
      {"/etc/kelvanor-router", "/etc/kelvanor-router"},
      {"/opt/etc/../etc/kv/", "/opt/etc/kv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    kv::Options defaults;
    auto parsed = kv::parseOptions({"-data", c.data}, defaults);
    kv::settleOptionPaths(parsed);
    EXPECT_EQ(parsed.options.data, c.want);
  }
}

}  // namespace
