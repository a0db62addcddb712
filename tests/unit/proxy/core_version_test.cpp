#include "proxy/core_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

// Outputs as the releases print them ("sing-box version", "mihomo -v").
TEST(CoreVersion, ParsesTheCoresOwnOutput) {
  const struct {
    const char* name;
    bool singbox;
    const char* output;
    kv::CoreVersion want;
  } cases[] = {
      {"sing-box release",
       true,
       "sing-box version 1.12.22\n\nEnvironment: go1.24.6 linux/arm64\nTags: with_gvisor,with_quic\n"
       "Revision: 0123abcd\nCGO: disabled\n",
       {true, 1, 12, 22, "sing-box 1.12.22"}},
      {"sing-box pre-release",
       true,
       "sing-box version 1.13.0-beta.3\n\nEnvironment: go1.25.1 linux/amd64\n",
       {true, 1, 13, 0, "sing-box 1.13.0-beta.3"}},
      {"sing-box after a warning line",
       true,
       "WARN[0000] something\nsing-box version 1.11.15\n",
       {true, 1, 11, 15, "sing-box 1.11.15"}},
      {"sing-box, not a version", true, "sing-box version unknown\n", {}},
      {"sing-box, other program", true, "Mihomo Meta v1.19.27 linux arm64\n", {}},
      {"sing-box, nothing", true, "", {}},
      {"mihomo release",
       false,
       "Mihomo Meta v1.19.27 linux arm64 with go1.24.5 Sat Jul 19 06:34:21 UTC 2025\nUse tags: with_gvisor\n",
       {true, 1, 19, 27, "mihomo v1.19.27"}},
      {"mihomo alpha: named, not known",
       false,
       "Mihomo Meta alpha-1a2b3c4 linux amd64 with go1.24.5 unknown time\n",
       {false, 0, 0, 0, "mihomo alpha-1a2b3c4"}},
      {"mihomo, other program", false, "sing-box version 1.12.22\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.singbox ? kv::parseSingboxVersion(c.output) : kv::parseMihomoVersion(c.output), c.want);
  }
}

// Asked once per program file, again when the file changes.
TEST(CoreVersion, AskedOncePerProgramFile) {
  kvtest::TempDir dir;
  const std::string program = dir.file("sing-box");
  const std::string count = dir.file("count");
  auto write = [&](const std::string& version, long mtime) {
    kvtest::writeText(program, "#!/bin/sh\necho run >> " + count + "\necho \"sing-box version " + version + "\"\n");
    ::chmod(program.c_str(), 0755);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, program.c_str(), times, 0);
  };
  auto runs = [&] {
    std::string text = kvtest::readText(count);
    return std::count(text.begin(), text.end(), '\n');
  };
  write("1.11.15", 1000);
  EXPECT_EQ(kv::coreVersionOf("singbox", program).text, "sing-box 1.11.15");
  EXPECT_EQ(kv::coreVersionOf("singbox", program).text, "sing-box 1.11.15");
  EXPECT_EQ(runs(), 1);
  write("1.13.18", 2000);  // an upgraded package
  EXPECT_EQ(kv::coreVersionOf("singbox", program).minor, 13);
  EXPECT_EQ(runs(), 2);

  // Unreadable: unknown, and its dialect is the newest known.
  kvtest::writeText(program, "#!/bin/sh\necho nonsense\n", 0755);
  kv::CoreVersion unknown = kv::coreVersionOf("singbox", program);
  EXPECT_FALSE(unknown.known);
  EXPECT_EQ(kv::coreVersionText(unknown), "неизвестна");
  auto dialect = kv::singboxDialectOf(unknown);
  ASSERT_TRUE(dialect);
  EXPECT_EQ(*dialect, &kv::newestSingboxDialect());
  EXPECT_FALSE(kv::coreVersionOf("singbox", dir.file("missing")).known);
}

TEST(CoreVersion, TooOldReleaseIsRefused) {
  auto d = kv::singboxDialectOf(kv::parseSingboxVersion("sing-box version 1.9.7\n"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "sing-box 1.9.7 слишком старый: поддерживается sing-box 1.10 и новее");
}

}  // namespace
