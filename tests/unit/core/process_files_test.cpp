#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "support/test_support.h"

namespace {

TEST(Process, CapturesOutputAndDescribesEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {"success", {"sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {"exit status", {"sh", "-c", "echo x; exit 3"}, "x\n", "exit status 3"},
      {"signal", {"sh", "-c", "kill -9 $$"}, "", "signal: killed"},
      {"missing program", {"no-such-program-kv"}, "", "exec: \"no-such-program-kv\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kv::proc::runCombined(c.argv);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(kv::errString(r.status), c.error);
  }
}

TEST(Process, StdoutOnlyAndStdinIsNull) {
  auto r = kv::proc::runStdout({"sh", "-c", "cat; echo out; echo err >&2"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "out\n");
}

TEST(Process, LooksUpOnPathAndSpawnsWithExtraEnvironment) {
  kvtest::TempDir dir;
  kvtest::writeScript(dir.path(), "kvtool", "echo \"$KV_A-$KV_B\"; echo err >&2; exit 4\n");
  kvtest::PathPrepend path(dir.path());
  EXPECT_EQ(kv::proc::lookPath("kvtool"), dir.file("kvtool"));
  EXPECT_FALSE(kv::proc::lookPath("kvtool-missing"));

  auto s = kv::proc::spawnWithPipe(dir.file("kvtool"), {dir.file("kvtool")}, {"KV_A=1", "KV_B=2"});
  ASSERT_TRUE(s) << s.error().text;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(s->outputFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(s->outputFd);
  EXPECT_EQ(out, "1-2\nerr\n");
  EXPECT_EQ(kv::errString(kv::proc::waitPid(s->pid)), "exit status 4");

  auto missing = kv::proc::spawnWithPipe(dir.file("nope"), {dir.file("nope")}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "fork/exec " + dir.file("nope") + ": no such file or directory");
}

TEST(Files, AtomicWriteIsPrivateAndLeavesNoTemporary) {
  kvtest::TempDir dir;
  std::string p = dir.file("x/y/profile.yaml");
  ASSERT_TRUE(kv::makeDirs(kv::dirName(p)));
  EXPECT_EQ(kvtest::fileMode(dir.file("x")), 0755u);
  ASSERT_TRUE(kv::writeFileAtomic(p, "one"));
  ASSERT_TRUE(kv::writeFileAtomic(p, "two"));
  EXPECT_EQ(kvtest::readText(p), "two");
  EXPECT_EQ(kvtest::fileMode(p), 0600u);
  EXPECT_FALSE(kvtest::exists(p + ".tmp"));
  auto missing = kv::readFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kv::isNotExist(missing.error()));
  EXPECT_EQ(missing.error().text, "open " + dir.file("none") + ": no such file or directory");
}

}  // namespace
