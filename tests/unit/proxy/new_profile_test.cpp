// A new profile proves itself: the core's own check before it is installed,
// and the watch of the core started on it, which puts the previous profile
// back when the core does not come up. The fake core is a real child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "proxy/apply_log.h"
#include "proxy/mihomo_manager.h"
#include "proxy_test_util.h"

namespace {

using namespace std::chrono_literals;
using kvproxytest::EnvGuard;
using kvproxytest::FakeFirewall;
using kvproxytest::readLines;
using Kind = kv::CheckVerdict::Kind;

// The expected texts begin at the closing bracket of a log line, so matching on the line's end
// leaves out whatever the manager puts before that bracket.
bool hasLine(const std::vector<std::string>& lines, const std::string& suffix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(suffix); });
}

// Fields go in BoundedRun's order (output, status, started, timedOut); the defaults describe a
// check that started and ended on its own, so each case states only the way its run went wrong.
kv::proc::BoundedRun ran(std::string output, kv::Status status, bool started = true, bool timedOut = false) {
  return {std::move(output), std::move(status), started, timedOut};
}

// judgeCheck sorts a finished check three ways: Refused when the core read the profile and
// objected, NotChecked when the run says nothing about the profile (no check flag, a signal, a
// timeout, no start, geodata it could not fetch), Passed otherwise. The detail is the reason line
// with colour escapes removed, or the status text when the output is empty.
TEST(ProfileCheckVerdict, FromTheWayTheCheckEnded) {
  struct Case {
    const char* name;
    kv::proc::BoundedRun run;
    Kind want;
    std::string detail;
  } cases[] = {
      {"passed", ran("configuration file /d/config.yaml.new test is successful\n", {}), Kind::Passed, ""},
      {"mihomo refuses",
       ran("time=\"2025-01-01T00:00:00Z\" level=error msg=\"proxy 0: missing \\\"type\\\"\"\n"
           "configuration file /d/config.yaml.new test failed\n",
           kv::fail("exit status 1")),
       Kind::Refused, "proxy 0: missing \"type\""},
      {"sing-box refuses in colour",
       ran("\x1b[31mFATAL\x1b[0m[0000] decode config at /d/config.json.new: outbounds[0]: unknown type\n",
           kv::fail("exit status 1")),
       Kind::Refused, "FATAL[0000] decode config at /d/config.json.new: outbounds[0]: unknown type"},
      {"refused without a word", ran("", kv::fail("exit status 1")), Kind::Refused, "exit status 1"},
      {"mihomo without -t", ran("flag provided but not defined: -t\nUsage of mihomo:\n", kv::fail("exit status 2")),
       Kind::NotChecked, "the core program has no profile check"},
      {"sing-box without check", ran("Error: unknown command \"check\" for \"sing-box\"\n", kv::fail("exit status 1")),
       Kind::NotChecked, "the core program has no profile check"},
      {"killed from outside", ran("", kv::fail("signal: killed")), Kind::NotChecked,
       "the check ended by signal: killed"},
      {"timed out", ran("loading...\n", kv::fail("timed out after 30000 ms"), true, true), Kind::NotChecked,
       "the check timed out after 30000 ms"},
      {"could not start", ran("", kv::fail("fork/exec /x: exec format error"), false), Kind::NotChecked,
       "the check could not run: fork/exec /x: exec format error"},
      // mihomo downloads missing geodata while it reads the rules that need it.
      {"GeoSite download failed",
       ran("time=\"t\" level=info msg=\"Can't find GeoSite.dat, start download\"\n"
           "time=\"t\" level=error msg=\"can't initial GeoSite: can't download GeoSite.dat: context deadline "
           "exceeded\"\n"
           "time=\"t\" level=error msg=\"rules[2] [GEOSITE,category-ads-all,REJECT] error: can't download "
           "GeoSite.dat: context deadline exceeded\"\n"
           "configuration file /d/config.yaml.new test failed\n",
           kv::fail("exit status 1")),
       Kind::NotChecked,
       "the check could not download geodata: rules[2] [GEOSITE,category-ads-all,REJECT] error: can't download "
       "GeoSite.dat: context deadline exceeded"},
      {"GeoIP download failed",
       ran("time=\"t\" level=error msg=\"can't initial GeoIP: can't download GeoIP.dat: EOF\"\n",
           kv::fail("exit status 1")),
       Kind::NotChecked, "the check could not download geodata: can't initial GeoIP: can't download GeoIP.dat: EOF"},
      {"MMDB download failed",
       ran("time=\"t\" level=error msg=\"rules[0] [GEOIP,RU,DIRECT] error: can't download MMDB: dial tcp: i/o "
           "timeout\"\n",
           kv::fail("exit status 1")),
       Kind::NotChecked,
       "the check could not download geodata: rules[0] [GEOIP,RU,DIRECT] error: can't download MMDB: dial tcp: i/o "
       "timeout"},
      {"ASN download failed",
       ran("time=\"t\" level=error msg=\"can't initial ASN: can't download ASN.mmdb: 404\"\n",
           kv::fail("exit status 1")),
       Kind::NotChecked, "the check could not download geodata: can't initial ASN: can't download ASN.mmdb: 404"},
      // Geodata that is there but names a code it lacks is the profile's fault.
      {"geodata present, code unknown",
       ran("time=\"t\" level=error msg=\"rules[1] [GEOSITE,nosuch,DIRECT] error: country code nosuch not "
           "found\"\n",
           kv::fail("exit status 1")),
       Kind::Refused, "rules[1] [GEOSITE,nosuch,DIRECT] error: country code nosuch not found"},
  };
  // Each case is judged on its own run; the trace names the case when an expectation fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = kv::judgeCheck(c.run);
    EXPECT_EQ(v.kind, c.want);
    EXPECT_EQ(v.detail, c.detail);
  }
}

// The Cyrillic prefix takes two bytes a letter, and the leading "x" moves those letters to odd
// offsets. Worked number: the reason keeps 1 + 299 = 300 bytes of the 415-byte line, then adds
// "…".
TEST(ProfileCheckVerdict, CoreReasonPicksTheLineThatSaysWhy) {
  const std::string longLine = "ошибка: " + std::string(400, 'x');
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"the error, not the last line", "loading\nERROR[0000] bad rule\nexiting\n", "ERROR[0000] bad rule"},
      {"the last line when none reads as an error", "starting\r\nbye\r\n", "bye"},
      {"nothing said", " \n\n", ""},
      {"a msg without its closing quote stays whole", "level=error msg=\"cut", "level=error msg=\"cut"},
      {"a msg's escapes as Go quotes them",
       "level=error msg=\"yaml: unmarshal errors:\\n  line 5:\\tkey \\\"mode\\\" \\\\ x\"",
       "yaml: unmarshal errors:\n  line 5:\tkey \"mode\" \\ x"},
      {"cut at 300 bytes, never inside a letter", "x" + longLine, "x" + longLine.substr(0, 299) + "…"},
  };
  // Cases cover: an error line is preferred to the last line, CRLF endings are dropped, blank
  // output gives an empty reason, an unclosed msg is kept as written, and a closed msg has its Go
  // escapes (\n, \t, \", \\) turned back into characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::coreReason(c.output), c.want);
  }
}

// A manager over the fake core with a profile in place and a folder of its own.
class NewProfile : public ::testing::Test {
 protected:
  // Each call builds a new manager and drops the previous one, so a test can change core type or
  // binary between cases. The clock and pause are installed before any start, as FakeRestartTime
  // requires. The short death and answer windows keep each watch within a few seconds. The failure
  // handler may run on the manager's own thread, so it appends under mu.
  kv::MihomoManager& manager(const std::string& core = "mihomo", const std::string& binary = KV_FAKE_fake_core) {
    m = std::make_unique<kv::MihomoManager>(core, binary, tmp.file("data"), "127.0.0.1:" + std::to_string(port), "sec");
    time.install(*m);
    m->deathWindow = 3s;
    m->answerWindow = 1500ms;
    m->SetNewProfileFailureHandler([this](const kv::NewProfileFailure& f) {
      std::lock_guard lock(mu);
      failures.push_back(f);
    });
    return *m;
  }
  // The marker is a word the fake core looks for in the profile file. For mihomo it goes in a
  // trailing YAML comment; for sing-box the closing brace is cut and an extra key is added, so
  // `...}` becomes `...,"x_marker":"M"}`. An empty marker gives the plain profile.
  std::string profile(const std::string& marker = "") const {
    const std::string p =
        m->CoreType == "singbox" ? kvproxytest::singboxProfile(port, "sec") : kvproxytest::mihomoProfile(port, "sec");
    if (marker.empty()) return p;
    return m->CoreType == "singbox" ? p.substr(0, p.size() - 1) + R"(,"x_marker":")" + marker + "\"}"
                                    : p + "# " + marker + "\n";
  }
  // Returns a copy taken under the lock, so the handler thread can keep appending while the test
  // reads.
  std::vector<kv::NewProfileFailure> handled() {
    std::lock_guard lock(mu);
    return failures;
  }
  // The fake core writes one line to the runs file each time it is invoked, starting with its mode
  // ("check ..." or "run ..."). This counts the lines that start with the given word and a space.
  size_t runs(const std::string& kind) {
    auto lines = readLines(tmp.file("runs"));
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(kind + " "); }));
  }
  // Reads the installed profile, or with ".bak" or ".new" its backup or staged copy.
  std::string file(const std::string& suffix = "") const { return kvtest::readText(m->ConfigPath + suffix); }
  // Stops the core so no child process outlives the test; the Status is discarded.
  void TearDown() override {
    if (m) (void)m->Stop();
  }

  // Member order matters. tmp is built before runsFile, which names a file inside it. m is
  // declared last, so it is destroyed first, before the clock, mutex and vector that its hooks and
  // failure handler use.
  FakeFirewall fw;
  kvtest::TempDir tmp;
  EnvGuard runsFile{"FAKE_CORE_RUNS_FILE", tmp.file("runs")};
  int port = kvtest::freePort();
  kvproxytest::FakeRestartTime time;
  std::mutex mu;
  std::vector<kv::NewProfileFailure> failures;
  std::unique_ptr<kv::MihomoManager> m;
};

// Two writes leave "older" as the backup and "old" as the current profile. A refusal leaves both
// untouched. A pass, or a check that gives no verdict, installs the profile and moves "old" into
// the backup.
TEST_F(NewProfile, CheckDecidesWhatIsInstalled) {
  struct Case {
    const char* name;
    std::string core;
    const char* marker;
    std::optional<std::string> noCheck;  // FAKE_CORE_NO_CHECK
    bool missingProgram;
    std::optional<std::string> refused;
    std::string logged;
  } cases[] = {
      {"mihomo passes", "mihomo", "", std::nullopt, false, std::nullopt, "/config.yaml.new test is successful"},
      {"mihomo refuses", "mihomo", "FAKE_CORE_CHECK_REFUSES", std::nullopt, false,
       "fake-core: the profile carries \"FAKE_CORE_CHECK_REFUSES\"",
       "] mihomo refused the new profile: fake-core: the profile carries \"FAKE_CORE_CHECK_REFUSES\""},
      {"sing-box refuses", "singbox", "FAKE_CORE_CHECK_REFUSES", std::nullopt, false,
       "FATAL[0000] fake-core: the profile carries FAKE_CORE_CHECK_REFUSES",
       "] mihomo refused the new profile: FATAL[0000] fake-core: the profile carries FAKE_CORE_CHECK_REFUSES"},
      {"a core without the check", "mihomo", "FAKE_CORE_CHECK_REFUSES", "1", false, std::nullopt,
       "] new profile not checked: the core program has no profile check"},
      {"sing-box without the check", "singbox", "FAKE_CORE_CHECK_REFUSES", "1", false, std::nullopt,
       "] new profile not checked: the core program has no profile check"},
      {"mihomo's check cannot download geodata", "mihomo", "FAKE_CORE_GEODATA_UNREACHABLE", std::nullopt, false,
       std::nullopt,
       "] new profile not checked: the check could not download geodata: rules[0] "
       "[GEOSITE,category-ads-all,REJECT] error: can't download GeoSite.dat: context deadline exceeded"},
      {"no core program", "mihomo", "FAKE_CORE_CHECK_REFUSES", std::nullopt, true, std::nullopt,
       "] new profile not checked: no core program at /nonexistent/mihomo"},
  };
  // Each case starts with no data folder and no runs file. The guard sets or clears
  // FAKE_CORE_NO_CHECK only for that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard noCheck("FAKE_CORE_NO_CHECK", c.noCheck);
    std::filesystem::remove_all(tmp.file("data"));
    std::filesystem::remove(tmp.file("runs"));
    // The missing program makes the check unable to run, so the profile is installed unchecked,
    // whatever marker it carries.
    auto& mgr = manager(c.core, c.missingProgram ? "/nonexistent/mihomo" : KV_FAKE_fake_core);
    ASSERT_TRUE(mgr.WriteConfigAtomic("older"));
    ASSERT_TRUE(mgr.WriteConfigAtomic("old"));

    // A refusal still returns success, with refused set to the core's reason. The second argument
    // false asks for no shortcut on identical bytes.
    auto got = mgr.InstallProfile(profile(c.marker), false);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(got->unchanged);
    EXPECT_EQ(got->refused, c.refused);
    EXPECT_EQ(file(), c.refused ? "old" : profile(c.marker));
    EXPECT_EQ(file(".bak"), c.refused ? "older" : "old");
    EXPECT_FALSE(kvtest::exists(mgr.ConfigPath + ".new"));
    EXPECT_TRUE(hasLine(mgr.RecentLogs(0), c.logged)) << ::testing::PrintToString(mgr.RecentLogs(0));
    // Exactly one check ran, and it ran on the staged ".new" copy, not on the installed file.
    // mihomo is given -t with -d and -f; sing-box gets check with -D and -c.
    if (!c.missingProgram) {
      const std::string staged = mgr.ConfigPath + ".new";
      EXPECT_EQ(readLines(tmp.file("runs")),
                std::vector<std::string>{c.core == "singbox" ? "check check -D " + mgr.CoreHome + " -c " + staged
                                                             : "check -t -d " + mgr.CoreHome + " -f " + staged});
    }
  }
}

// The fake core would take 10 s, but checkLimit cuts the check at 300 ms. The refusing marker is
// then installed anyway, which shows no refusal was seen, and the log names the limit.
TEST_F(NewProfile, CheckThatTakesTooLongGivesNoVerdict) {
  EnvGuard slow("FAKE_CORE_CHECK_DELAY_MS", "10000");
  auto& mgr = manager();
  mgr.checkLimit = 300ms;
  auto got = mgr.InstallProfile(profile("FAKE_CORE_CHECK_REFUSES"), false);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->refused);
  EXPECT_EQ(file(), profile("FAKE_CORE_CHECK_REFUSES"));
  EXPECT_TRUE(hasLine(mgr.RecentLogs(0), "] new profile not checked: the check timed out after 300 ms"));
}

// With the second argument true, identical bytes are left alone: the inode is the same, no backup
// is made, and no second check runs.
TEST_F(NewProfile, SameBytesAreLeftAloneWhenAsked) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  struct stat before {};
  ASSERT_EQ(::stat(mgr.ConfigPath.c_str(), &before), 0);

  auto same = mgr.InstallProfile(profile(), true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->unchanged);
  struct stat after {};
  ASSERT_EQ(::stat(mgr.ConfigPath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(kvtest::exists(mgr.ConfigPath + ".bak"));
  EXPECT_EQ(runs("check"), 1u);

  // Without the request the same bytes are checked and written again.
  auto again = mgr.InstallProfile(profile(), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->unchanged);
  ASSERT_EQ(::stat(mgr.ConfigPath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(runs("check"), 2u);
}

// The good profile is installed first, so after the dying one it sits in the backup and is what
// the failure restores. Afterwards the file and its backup both hold it. The core then runs again
// without passing through the restart pause.
TEST_F(NewProfile, CoreThatDiesAtStartGivesThePreviousBack) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_DIES_AT_START"), false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(started.failure);
  EXPECT_FALSE(started.failure->noAnswer);
  EXPECT_EQ(started.failure->reason, "fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START (exit status 1)");
  EXPECT_TRUE(started.failure->restored);
  EXPECT_TRUE(started.failure->restart);
  ASSERT_EQ(handled().size(), 1u);  // recorded before the caller heard of it
  EXPECT_EQ(handled()[0].reason, started.failure->reason);

  EXPECT_EQ(file(), profile());
  EXPECT_EQ(file(".bak"), profile());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_TRUE(mgr.CoreRunning());
  EXPECT_TRUE(time.pauses().empty());  // not restarted on the failed profile
  EXPECT_TRUE(kvtest::waitFor([&] {
    auto logs = mgr.RecentLogs(0);
    return hasLine(logs, "] fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START") &&
           hasLine(logs,
                   "] mihomo failed on the new profile (it stopped: fake-core: fatal: the profile carries "
                   "FAKE_CORE_DIES_AT_START (exit status 1)); the previous profile is back");
  })) << ::testing::PrintToString(mgr.RecentLogs(0));
}

// Without a previous profile the failure is only reported; the core that
// keeps stopping is then restarted like any other.
TEST_F(NewProfile, WithoutAPreviousProfileTheFailureIsReported) {
  // With nothing in the backup, the failing profile stays installed. The keeper's ordinary restart
  // then begins one recorded pause.
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_DIES_AT_START"), false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(started.failure);
  EXPECT_FALSE(started.failure->restored);
  EXPECT_EQ(file(), profile("FAKE_CORE_DIES_AT_START"));
  EXPECT_TRUE(time.awaitPauses(1));
  EXPECT_TRUE(kvtest::waitFor([&] { return hasLine(mgr.RecentLogs(0), "; no previous profile to go back to"); }));
}

// noAnswer marks a core that kept running but never answered on its controller within
// answerWindow.
TEST_F(NewProfile, ControllerThatNeverAnswersGivesThePreviousBack) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_NEVER_ANSWERS"), false));
  auto started = mgr.StartOnNewProfile();  // replyWait (5 s) is longer than the window
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(started.failure);
  EXPECT_TRUE(started.failure->noAnswer);
  EXPECT_TRUE(started.failure->restored);
  EXPECT_EQ(file(), profile());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  // The silent core was stopped by the agent's restart, not left behind.
  EXPECT_EQ(kvtest::processesWithArgs(mgr.coreArgs()).size(), 1u);
  EXPECT_TRUE(time.pauses().empty());
}

// The reply goes once the controller answers; a core that stops within the
// window after that is found by the watch alone.
TEST_F(NewProfile, CoreThatDiesAfterTheReplyIsFoundLater) {
  // The controller answered, so the call returns with no failure. The death comes later in
  // deathWindow and reaches the test only through the failure handler.
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_DIES_LATER"), false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  EXPECT_FALSE(started.failure);
  ASSERT_TRUE(kvtest::waitFor([&] { return handled().size() == 1; }));
  EXPECT_TRUE(handled()[0].restored);
  EXPECT_EQ(handled()[0].reason, "fake-core: fatal: the profile carries FAKE_CORE_DIES_LATER (exit status 1)");
  EXPECT_EQ(file(), profile());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
}

// A newer profile put in place during the watch (a refresh, a rule change)
// is the one that stays: the watched profile's failure puts nothing back.
TEST_F(NewProfile, AProfileInstalledDuringTheWatchIsNotRolledBack) {
  // Death is put off to 3 s, so the install of "newer" lands first. deathWindow is widened to 6 s
  // so the death still falls inside the watch. Because the watched profile is no longer the
  // installed one, nothing is put back and no failure is reported.
  EnvGuard later("FAKE_CORE_DIES_LATER_MS", "3000");  // time for the install, however slow the machine
  auto& mgr = manager();
  mgr.deathWindow = 6s;
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_DIES_LATER"), false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  EXPECT_FALSE(started.failure);
  ASSERT_TRUE(mgr.InstallProfile(profile("newer"), false));

  // The watched core dies; the keeper restarts it as any stopped core.
  ASSERT_TRUE(time.awaitPauses(1)) << ::testing::PrintToString(mgr.RecentLogs(0));
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(file(), profile("newer"));
  EXPECT_EQ(file(".bak"), profile("FAKE_CORE_DIES_LATER"));
  EXPECT_FALSE(hasLine(mgr.RecentLogs(0), "; the previous profile is back"));
}

// A stop of the agent (the switch off) during the watch ends it: nothing is
// put back and nothing started.
TEST_F(NewProfile, StopDuringTheWatchEndsIt) {
  // replyWait of 100 ms makes the start return before answerWindow ends. The sleep then outlasts
  // that window, so a watch left running would have had time to restore and report.
  auto& mgr = manager();
  mgr.replyWait = 100ms;
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_NEVER_ANSWERS"), false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  EXPECT_FALSE(started.failure);
  ASSERT_TRUE(mgr.Stop());
  std::this_thread::sleep_for(mgr.answerWindow + 1s);
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(file(), profile("FAKE_CORE_NEVER_ANSWERS"));
  EXPECT_FALSE(mgr.CoreRunning());
  EXPECT_EQ(kvtest::processesWithArgs(mgr.coreArgs()).size(), 0u);
}

// With an init script the watch asks the controller only.
TEST_F(NewProfile, ServiceModeCoreThatNeverAnswersGivesThePreviousBack) {
  // The script only logs its argument. With the binary missing, the check cannot run, so "new"
  // goes in unchecked. Nothing listens on the controller port, so the watch sees no answer. The
  // two "restart" lines are the start on "new" and the start on the restored "old".
  kvtest::writeScript(tmp.path(), "core.init", "echo \"$1\" >> " + tmp.file("script.log") + "\n");
  auto& mgr = manager("mihomo", "/nonexistent/mihomo");
  mgr.ServiceCmd = tmp.file("core.init");
  ASSERT_TRUE(mgr.WriteConfigAtomic("old"));
  ASSERT_TRUE(mgr.InstallProfile("new", false));
  auto started = mgr.StartOnNewProfile();
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(started.failure);
  EXPECT_TRUE(started.failure->noAnswer);
  EXPECT_TRUE(started.failure->restored);
  EXPECT_EQ(file(), "old");
  EXPECT_EQ(readLines(tmp.file("script.log")), (std::vector<std::string>{"restart", "restart"}));
}

// A core that took the new profile in place is watched as a start on it
// would be: its stop within the window gives the previous profile back.
TEST_F(NewProfile, ReloadedCoreThatDiesGivesThePreviousBack) {
  // A run count of 1 after the apply shows the running core took the profile without a new
  // process. The reload death is then caught by the same watch; restoring starts a second run and
  // uses no restart pause.
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.StartOnNewProfile().started);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_RELOAD_DIES"), false));
  auto applied = mgr.ApplyNewProfile();
  ASSERT_TRUE(applied.started);
  EXPECT_FALSE(applied.failure);
  EXPECT_EQ(runs("run"), 1u);  // taken in place

  ASSERT_TRUE(kvtest::waitFor([&] { return handled().size() == 1; })) << ::testing::PrintToString(mgr.RecentLogs(0));
  EXPECT_FALSE(handled()[0].noAnswer);
  EXPECT_TRUE(handled()[0].restored);
  EXPECT_EQ(handled()[0].reason,
            "fake-core: fatal: the reloaded profile carries FAKE_CORE_RELOAD_DIES (exit status 1)");
  EXPECT_EQ(file(), profile());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_EQ(runs("run"), 2u);
  EXPECT_TRUE(time.pauses().empty());  // not restarted on the failed profile
}

// A newer profile put in place while the reloaded core is watched stays.
TEST_F(NewProfile, AProfileInstalledDuringTheReloadWatchIsNotRolledBack) {
  // The reload counterpart of the watch test above: a later death, a wider window, and a newer
  // profile installed during the watch, which therefore stays.
  EnvGuard later("FAKE_CORE_DIES_LATER_MS", "3000");
  auto& mgr = manager();
  mgr.deathWindow = 6s;
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.StartOnNewProfile().started);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_RELOAD_DIES"), false));
  ASSERT_TRUE(mgr.ApplyNewProfile().started);
  EXPECT_EQ(runs("run"), 1u);
  ASSERT_TRUE(mgr.InstallProfile(profile("newer"), false));

  ASSERT_TRUE(time.awaitPauses(1)) << ::testing::PrintToString(mgr.RecentLogs(0));
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(file(), profile("newer"));
  EXPECT_FALSE(hasLine(mgr.RecentLogs(0), "; the previous profile is back"));
}

// mihomo answers a reload whose apply failed in part with success and only
// logs the part: such a reload falls back to a watched restart.
TEST_F(NewProfile, AReloadWhoseApplyLogsAnErrorRestartsTheCore) {
  // The fake core answers the reload with success but logs a TUN error. The manager finds the
  // error in the log and restarts the core: a second run, with the new profile kept installed.
  auto& mgr = manager();
  ASSERT_TRUE(mgr.InstallProfile(profile(), false));
  ASSERT_TRUE(mgr.StartOnNewProfile().started);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  ASSERT_TRUE(mgr.InstallProfile(profile("FAKE_CORE_RELOAD_TUN_FAILS"), false));
  auto applied = mgr.ApplyNewProfile();
  ASSERT_TRUE(applied.started);
  EXPECT_FALSE(applied.failure);
  EXPECT_EQ(runs("run"), 2u);
  EXPECT_EQ(file(), profile("FAKE_CORE_RELOAD_TUN_FAILS"));
  EXPECT_TRUE(hasLine(mgr.RecentLogs(0),
                      "] reload in place failed, restarting: the core logged: Start TUN listening error: configure "
                      "tun interface: operation not permitted"))
      << ::testing::PrintToString(mgr.RecentLogs(0));
}

// applyFailureIn returns the unquoted msg only for error-level lines that tell of a listener, TUN,
// provider or firewall setup failing, in either logfmt or terminal form. Warnings, errors about
// traffic, info lines, lines without msg and bare text give nullopt.
TEST(ApplyLog, TheLinesThatTellOfAFailedApply) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"TUN on a pipe", R"(time="t" level=error msg="Start TUN listening error: no permission")",
       "Start TUN listening error: no permission"},
      {"a listener, quotes in it", R"(time="t" level=error msg="Listener \"in\" listen err: address in use")",
       "Listener \"in\" listen err: address in use"},
      {"a provider", R"(time="t" level=error msg="initial proxy provider sub error: EOF")",
       "initial proxy provider sub error: EOF"},
      {"the firewall", R"(time="t" level=error msg="[IPTABLES] setting iptables failed: exit status 4")",
       "[IPTABLES] setting iptables failed: exit status 4"},
      {"on a terminal", "ERRO[0003] Start Mixed(http+socks) server error: bind",
       "Start Mixed(http+socks) server error: bind"},
      {"the same words as a warning", R"(time="t" level=warning msg="Start TUN listening error: x")", std::nullopt},
      {"an error of traffic", R"(time="t" level=error msg="[TCP] dial 🚀 x failed: timeout")", std::nullopt},
      {"info", R"(time="t" level=info msg="Start initial configuration in progress")", std::nullopt},
      {"no msg", "time=\"t\" level=error", std::nullopt},
      {"not a log line", "Start TUN listening error", std::nullopt},
  };
  // Each line is tested on its own; the trace names the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::applyFailureIn(c.line), c.want);
  }
}

}  // namespace
