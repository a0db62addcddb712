#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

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
      {"missing program",
       {"no-such-program-kv"},
       "",
       "exec: \"no-such-program-kv\": executable file not found in $PATH"},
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

// Children are tied to the agent's life by a parent-death signal, which the
// kernel ties to the thread that started them: a request thread that ends
// must not take the child with it.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  kv::Result<kv::proc::Spawned> s = kv::fail("not started");
  std::thread([&s] { s = kv::proc::spawnWithPipe("/bin/sh", {"/bin/sh", "-c", "sleep 0.3; echo alive"}, {}); }).join();
  ASSERT_TRUE(s) << s.error().text;
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(s->outputFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(s->outputFd);
  EXPECT_EQ(out, "alive\n");
  EXPECT_EQ(kv::errString(kv::proc::waitPid(s->pid)), "");
}

TEST(Files, AtomicWriteReplacesWhateverSitsAtTheTemporaryName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp, const std::string& victim)> plant;
  } cases[] = {
      {"a link to another file",
       [](const std::string& tmp, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0); }},
      {"a hard link to another file",
       [](const std::string& tmp, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0); }},
      {"a stale readable file",
       [](const std::string& tmp, const std::string&) {
         kvtest::writeText(tmp, "stale half-written bytes that are longer", 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string p = dir.file("state.json");
    const std::string victim = dir.file("victim");
    kvtest::writeText(victim, "must stay", 0644);
    ASSERT_TRUE(kv::writeFileAtomic(p, "old"));
    c.plant(p + ".tmp", victim);
    ASSERT_TRUE(kv::writeFileAtomic(p, "new"));
    EXPECT_EQ(kvtest::readText(victim), "must stay");
    EXPECT_EQ(kvtest::readText(p), "new");
    EXPECT_EQ(kvtest::fileMode(p), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(kvtest::exists(p + ".tmp"));
  }
}

// A write that fails halfway (here: past a file-size limit, as a full flash
// would) keeps the old file and leaves no temporary file holding the space.
TEST(Files, AtomicWriteFailureRemovesTheTemporary) {
  kvtest::TempDir dir;
  const std::string p = dir.file("config.yaml");
  ASSERT_TRUE(kv::writeFileAtomic(p, "old profile"));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = kv::writeFileAtomic(p, std::string(20000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "write " + p + ".tmp: file too large");
  EXPECT_EQ(kvtest::readText(p), "old profile");
  EXPECT_FALSE(kvtest::exists(p + ".tmp"));
}

}  // namespace
