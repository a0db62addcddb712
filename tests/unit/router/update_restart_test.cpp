// The processes the agent hands over to after an update start as fresh
// programs do: no signal blocked or ignored that the agent had (a restart
// script whose SIGCHLD stays blocked never returns from busybox ash's
// `wait`, and the Entware keeper loop would hang).
#include "router/update_restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

// The SigBlk and SigIgn masks (hex) a script found in /proc/self/status.
struct Masks {
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
};

Masks readMasks(const std::string& file) {
  Masks m;
  std::istringstream in(kvtest::readText(file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) m.blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (line.starts_with("SigIgn:")) m.ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return m;
}

unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// A busybox shell script (the shell of the routers' restart scripts, which,
// unlike dash, keeps the mask it starts with) that writes its own signal
// masks to `out`.
std::string maskScript(const kvtest::TempDir& dir, const std::string& out) {
  const std::string script = dir.file("masks");
  kvtest::writeText(script,
                    "#!/bin/busybox sh\n"
                    "while IFS= read -r l; do case \"$l\" in Sig*) echo \"$l\";; esac; done < /proc/$$/status > " +
                        out + ".tmp\nmv " + out + ".tmp " + out + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// As the agent's threads may be: signals blocked, SIGPIPE ignored.
void blockAndIgnoreAsTheAgent() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);
}

TEST(UpdateRestart, TheRestartScriptStartsWithNoSignalBlockedOrIgnored) {
  kvtest::TempDir dir;
  const std::string out = dir.file("seen");
  const std::string script = maskScript(dir, out);
  // In a child of the test, so the test's own signals stay as they were.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    blockAndIgnoreAsTheAgent();
    auto pid = kv::ota::startDetached({script});
    ::_exit(pid ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::exists(out); }));
  const Masks m = readMasks(out);
  EXPECT_EQ(m.blocked, 0ULL);
  EXPECT_EQ(m.ignored & (bit(SIGPIPE) | bit(SIGCHLD) | bit(SIGTERM)), 0ULL);
}

TEST(UpdateRestart, ANewProgramInTheAgentsPlaceStartsWithNoSignalBlockedOrIgnored) {
  kvtest::TempDir dir;
  const std::string out = dir.file("seen");
  const std::string script = maskScript(dir, out);
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    blockAndIgnoreAsTheAgent();
    (void)kv::ota::replaceProcess(script);  // the script gets this test's arguments and ignores them
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Masks m = readMasks(out);
  EXPECT_EQ(m.blocked, 0ULL);
  EXPECT_EQ(m.ignored & (bit(SIGPIPE) | bit(SIGCHLD) | bit(SIGTERM)), 0ULL);
}

}  // namespace
