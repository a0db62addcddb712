#include "core/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs_root.h"
#include "support/test_support.h"

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { kv::setFsRoot(root.path()); }
  void TearDown() override { kv::setFsRoot(""); }
  void touch(const std::string& rel) { kvtest::writeText(root.path() + rel, ""); }
  kvtest::TempDir root;
};

TEST_F(PlatformTest, DetectsByMarkerFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string platform;
    std::string dataDir;
  };
  const Case cases[] = {
      {"nothing", {}, "linux", "./data"},
      {"plain linux with /opt/etc", {"/opt/etc/opkg.conf"}, "linux", "/opt/etc/kelvanor-router"},
      {"openwrt", {"/etc/openwrt_release"}, "openwrt", "/etc/kelvanor-router"},
      {"openwrt wins over entware",
       {"/etc/openwrt_release", "/opt/etc/entware_release"},
       "openwrt",
       "/etc/kelvanor-router"},
      {"entware", {"/opt/etc/entware_release"}, "entware", "/opt/etc/kelvanor-router"},
      {"keenetic before asus",
       {"/opt/etc/entware_release", "/proc/ndm", "/jffs/scripts/x"},
       "keenetic",
       "/opt/etc/kelvanor-router"},
      {"asus", {"/opt/etc/entware_release", "/jffs/scripts/x"}, "asus", "/opt/etc/kelvanor-router"},
      {"ndm without entware is linux", {"/proc/ndm"}, "linux", "./data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir fresh;
    kv::setFsRoot(fresh.path());
    for (const auto& f : c.files) kvtest::writeText(fresh.path() + f, "");
    EXPECT_EQ(kv::DetectPlatform(), c.platform);
    EXPECT_EQ(kv::defaultDataDir(), c.dataDir);
  }
}

TEST_F(PlatformTest, ProbesAfreshOnEveryCall) {
  EXPECT_EQ(kv::DetectPlatform(), "linux");
  touch("/etc/openwrt_release");
  EXPECT_EQ(kv::DetectPlatform(), "openwrt");
}

TEST_F(PlatformTest, DefaultCoreProgramIsTheFirstThatExists) {
  EXPECT_EQ(kv::defaultMihomoBin(), "/usr/bin/mihomo");  // none exists
  touch("/opt/bin/mihomo");
  EXPECT_EQ(kv::defaultMihomoBin(), "/opt/bin/mihomo");
  touch("/opt/sbin/mihomo");
  EXPECT_EQ(kv::defaultMihomoBin(), "/opt/sbin/mihomo");
  touch("/usr/bin/mihomo");
  EXPECT_EQ(kv::defaultMihomoBin(), "/usr/bin/mihomo");
}

TEST_F(PlatformTest, ACoreInTheWorkingDirectoryIsNeverTheDefault) {
  kvtest::TempDir cwd;
  kvtest::writeText(cwd.file("mihomo"), "#!/bin/sh\n", 0755);
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  std::string got = kv::defaultMihomoBin();
  ASSERT_EQ(::chdir(before), 0);
  EXPECT_EQ(got, "/usr/bin/mihomo");
}

TEST(Build, ArchitectureNameFollowsTheCompileTarget) {
#if defined(__aarch64__)
  EXPECT_STREQ(kv::kArch, "arm64");
#elif defined(__x86_64__)
  EXPECT_STREQ(kv::kArch, "amd64");
#endif
  EXPECT_STREQ(kv::kAgentVersion, "2.5.0");
}

}  // namespace
