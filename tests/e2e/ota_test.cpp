// Self-update of the built program, run from a scratch copy, against the fake
// mirror over TLS with a test CA. The agent's init script is a recording
// script under the program's system root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "core/process.h"
#include "support/test_support.h"
#include "support/tls.h"

namespace {

using kvtest::Child;

const std::string kUnsignedWarning = "программа собрана без ключа подписи: подлинность обновления не проверяется";

// The 200 reply; the dev program started without an update key warns in it.
std::string reply(bool updated, const std::string& message, const std::string& warning = kUnsignedWarning) {
  kv::Json j{{"ok", true}, {"updated", updated}, {"message", message}};
  if (!warning.empty()) j["warning"] = warning;
  return kv::encodeJSON(j) + "\n";
}

class SelfUpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = kvtest::makeTestCerts(dir.path());
    // Stripped, as shipped: with its symbols a build is larger than the
    // 20 MiB the update accepts. (A sanitizer's report from this copy names
    // addresses, which are those of the unstripped build.)
    program = dir.file("app/kelvanor-router");
    kvtest::writeText(program, "", 0755);
    auto strip = kv::proc::lookPath("strip");
    ASSERT_TRUE(strip.has_value()) << "strip (binutils) is needed";
    auto [status, output] = kvtest::run({*strip, "-o", program, KV_AGENT_DEV_BIN});
    ASSERT_EQ(status, 0) << output;
    const size_t size = kvtest::readText(program).size();
    // Only an instrumented build comes near the cap (the plain one is some
    // 1 MiB); where one exceeds it there is nothing it could install.
    if (size >= size_t{20} << 20) GTEST_SKIP() << "this build is " << size << " bytes stripped, over the update's cap";
    firstBuild = kvtest::readText(program);
    for (const char* tool : {"nft", "iptables", "ip6tables"}) kvtest::writeScript(dir.file("bin"), tool, "exit 1\n");
  }
  void TearDown() override {
    // The agent a restart started (by the script, in its own session).
    if (kvtest::exists(dir.file("restarted.pid"))) {
      ::kill(static_cast<pid_t>(std::stol(kvtest::readText(dir.file("restarted.pid")))), SIGKILL);
    }
  }

  // The fake mirror serving file (plus extra options) over TLS.
  void startMirror(const std::string& file, std::vector<std::string> extra = {}) {
    mirrorPort = kvtest::freePort();
    std::vector<std::string> argv = {
        KV_FAKE_fake_provider, "--port", std::to_string(mirrorPort), "--cert", certs.certPem, "--key", certs.keyPem,
        "--ota-file",          file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    mirror = std::make_unique<Child>(argv);
    ASSERT_TRUE(kvtest::waitFor([&] { return mirror->output().find("listening") != std::string::npos; }))
        << mirror->output();
  }

  void startAgent(std::map<std::string, std::string> extraEnv = {}) {
    port = kvtest::freePort();
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", dir.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"KV_DEV_SCHEME", "https"},
        {"KV_DEV_MIRROR_HOST", "127.0.0.1"},
        {"KV_DEV_MIRROR_PORT", std::to_string(mirrorPort)},
        {"KV_DEV_CA_FILE", certs.caPem},
        {"KV_DEV_FS_ROOT", dir.file("root")},
    };
    env.insert(extraEnv.begin(), extraEnv.end());
    const std::vector<std::string> argv = {
        program,   "-listen",          "127.0.0.1:" + std::to_string(port), "-data", dir.file("data"),
        "-mihomo", dir.file("no-core")};
    // A stand-in of the init script the agent was installed with: it notes
    // the call, stops the agent that asked (its parent) and, a second later
    // (a script tied to the agent would be dead by then), becomes the new
    // agent with the same options, in the session the agent gave it.
    if (!restartScript.empty()) {
      std::string start = "exec";
      for (const auto& a : argv) start += " '" + a + "'";
      const std::string script = dir.file("root/" + restartScript);
      kvtest::writeScript(kv::dirName(script), script.substr(script.rfind('/') + 1),
                          "echo \"$*\" >> \"" + dir.file("init.log") + "\"\n" + "ps -o sid= -p $$ >> \"" +
                              dir.file("init.log") + "\"\n" + "kill -TERM $PPID\nsleep 1\n" + "echo $$ > \"" +
                              dir.file("restarted.pid") + "\"\n" + start + " >> \"" + dir.file("restarted.log") +
                              "\" 2>&1\n");
    }
    agent = std::make_unique<Child>(argv, env, dir.file("app"));
    ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
        << agent->output();
  }

  kvtest::HttpReply update() const { return kvtest::http(port, "POST", "/api/ota/update"); }
  // An update that was installed: the reply, the program the new build with
  // the old one kept as ".prev" and the new one on trial, the agent ended by
  // its init script's restart, which ran in a session of its own, and a new
  // agent answering on the port.
  void expectInstalled(const kvtest::HttpReply& r, const std::string& fresh,
                       const std::string& warning = kUnsignedWarning) const {
    ASSERT_EQ(r.status, 200) << r.body << agent->output();
    EXPECT_EQ(r.body, reply(true, "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...", warning));
    EXPECT_TRUE(kvtest::readText(program) == kvtest::readText(fresh));  // (no dump of the program's bytes)
    EXPECT_TRUE(kvtest::readText(program + ".prev") == firstBuild);
    EXPECT_EQ(kvtest::readText(program + ".trial"), "0\n");
    EXPECT_FALSE(kvtest::exists(program + ".ota"));
    EXPECT_NE(agent->wait(), -1) << "the restart did not end the agent";
    ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::exists(dir.file("restarted.pid")); })) << initLog();
    const std::string log = initLog();
    ASSERT_EQ(log.substr(0, 8), "restart\n") << log;
    EXPECT_NE(std::stol(log.substr(8)), static_cast<long>(::getsid(0))) << "the script ran in the test's session";
    EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
        << (kvtest::exists(dir.file("restarted.log")) ? kvtest::readText(dir.file("restarted.log")) : "");
  }
  // An update that was refused: 502 with the error, the agent running on,
  // its program unchanged and no staging file left.
  void expectRefused(const kvtest::HttpReply& r, const std::string& error, const std::string& original) const {
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"" + error + "\"}\n");
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(kvtest::readText(program) == original);  // (no dump of the program's bytes)
    EXPECT_FALSE(kvtest::exists(program + ".ota"));
  }
  std::string initLog() const {
    return kvtest::exists(dir.file("init.log")) ? kvtest::readText(dir.file("init.log")) : "";
  }
  // A different build: the program with bytes appended (still runnable).
  std::string newBuild(const std::string& name) {
    std::string path = dir.file(name);
    kvtest::writeText(path, kvtest::readText(program) + std::string("\nnew build ") + name, 0755);
    return path;
  }

  kvtest::TempDir dir;
  kvtest::TestCerts certs;
  std::string program;
  std::string firstBuild;  // the program's bytes before any update
  // The init script the agent finds under its system root ("" for none).
  std::string restartScript = "etc/init.d/kelvanor-router";
  int mirrorPort = 0, port = 0;
  std::unique_ptr<Child> mirror, agent;
};

TEST_F(SelfUpdateProgram, UpToDateWhenTheMirrorServesTheSameBytes) {
  startMirror(program);
  startAgent();
  auto r = update();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, reply(false, "Установлена самая свежая версия KELVANOR OS"));
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(initLog(), "");
}

TEST_F(SelfUpdateProgram, InstallReplacesTheFileRestartsAndExitsZero) {
  std::string fresh = newBuild("fresh");
  startMirror(fresh);
  startAgent();
  expectInstalled(update(), fresh);
  EXPECT_EQ(kvtest::fileMode(program), 0755u);
}

// After an install the agent comes back the way it was installed: OpenWrt's
// script where it exists (Entware's beside it is not run), else Entware's,
// else the program replaces itself in the same process.
TEST_F(SelfUpdateProgram, RestartsThroughEntwaresScriptWithoutOpenWrts) {
  restartScript = "opt/etc/init.d/S99kelvanor-router";
  std::string fresh = newBuild("fresh");
  startMirror(fresh);
  startAgent();
  expectInstalled(update(), fresh);
}

TEST_F(SelfUpdateProgram, OpenWrtsScriptComesFirst) {
  kvtest::writeScript(dir.file("root/opt/etc/init.d"), "S99kelvanor-router",
                      "echo \"$*\" >> \"" + dir.file("entware.log") + "\"\n");
  std::string fresh = newBuild("fresh");
  startMirror(fresh);
  startAgent();
  expectInstalled(update(), fresh);
  EXPECT_FALSE(kvtest::exists(dir.file("entware.log")));
}

TEST_F(SelfUpdateProgram, WithoutAnInitScriptTheProgramReplacesItself) {
  restartScript = "";
  std::string fresh = newBuild("fresh");
  startMirror(fresh);
  startAgent();
  const pid_t pid = agent->pid();
  auto r = update();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, reply(true, "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели..."));
  // The same process, started afresh from the new file: a second banner, and
  // the port answers again (a listening socket kept across the exec would
  // make the new image's bind fail).
  auto banners = [&] {
    const std::string out = agent->output();
    size_t n = 0;
    for (size_t at = out.find("KELVANOR Router Agent v"); at != std::string::npos;
         at = out.find("KELVANOR Router Agent v", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(kvtest::waitFor([&] { return banners() == 2; })) << agent->output();
  EXPECT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/api/status").status == 200; }))
      << agent->output();
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(agent->pid(), pid);
  EXPECT_EQ(kv::proc::programOf(pid), program);
  EXPECT_TRUE(kvtest::readText(program) == kvtest::readText(fresh));  // (no dump of the program's bytes)
  EXPECT_EQ(initLog(), "");
}

// The launcher put the previous program back after an update that did not
// come up: the program says so once, in last_error, and drops the marker.
TEST_F(SelfUpdateProgram, ARolledBackProgramSaysSo) {
  kvtest::writeText(program + ".rolledback", "3\n");
  startMirror(program);
  startAgent();
  auto status = kvtest::http(port, "GET", "/api/status");
  EXPECT_NE(status.body.find(std::string("\"last_error\":\"обновление не запустилось, возвращена версия ") +
                             kv::kAgentVersion + "\""),
            std::string::npos)
      << status.body;
  EXPECT_FALSE(kvtest::exists(program + ".rolledback"));
  EXPECT_NE(kvtest::readText(dir.file("data/state.json")).find("обновление не запустилось"), std::string::npos);
}

TEST_F(SelfUpdateProgram, RejectedDownloadsLeaveTheProgramAlone) {
  const std::string original = kvtest::readText(program);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"cut at 20 MiB", {"--ota-pad-to", std::to_string(25 << 20)}},
      {"listed hash differs", {"--ota-hash", std::string(64, 'a')}},
  };
  std::string fresh = newBuild("fresh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startMirror(fresh, c.extra);
    startAgent();
    expectRefused(update(), "ошибка проверки SHA-256 скачанного обновления", original);
    agent.reset();
    mirror.reset();
  }
  EXPECT_EQ(initLog(), "");
}

// A mirror (or a CDN in front of it) that answers 302: the update follows it
// to another https server, never to plain http, where anyone on the path
// could serve a program and its hash.
TEST_F(SelfUpdateProgram, RedirectsStayOnHttps) {
  const std::string original = kvtest::readText(program);
  const std::string planted = newBuild("planted");
  struct Case {
    const char* name;
    bool tls;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"to plain http: refused", false, 502, "{\"error\":\"не удалось получить SHA256SUMS с зеркала\"}\n"},
      {"to another https server: followed", true, 200,
       reply(true, "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int targetPort = kvtest::freePort();
    const std::string record = dir.file(std::string("target-") + (c.tls ? "tls" : "plain") + ".log");
    std::vector<std::string> argv = {
        KV_FAKE_fake_provider, "--port", std::to_string(targetPort), "--ota-file", planted, "--record", record};
    if (c.tls) argv.insert(argv.end(), {"--cert", certs.certPem, "--key", certs.keyPem});
    Child target(argv);
    ASSERT_TRUE(kvtest::waitFor([&] { return target.output().find("listening") != std::string::npos; }))
        << target.output();
    startMirror(planted, {"--redirect-to",
                          std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(targetPort)});
    startAgent();
    auto r = update();
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    if (c.tls) {
      EXPECT_NE(agent->wait(), -1);
      EXPECT_TRUE(kvtest::readText(program) == kvtest::readText(planted));  // (no dump of the program's bytes)
      EXPECT_EQ(initLog().substr(0, 8), "restart\n");
    } else {
      EXPECT_TRUE(agent->running());
      EXPECT_TRUE(kvtest::readText(program) == original);
      EXPECT_FALSE(kvtest::exists(record)) << kvtest::readText(record);  // never asked
      EXPECT_EQ(initLog(), "");
    }
    EXPECT_FALSE(kvtest::exists(program + ".ota"));
    agent.reset();
    mirror.reset();
  }
}

TEST_F(SelfUpdateProgram, TwoCallsAtOnce) {
  std::string fresh = newBuild("fresh");
  startMirror(fresh);
  startAgent();
  auto a = std::async(std::launch::async, [&] { return update(); });
  auto b = std::async(std::launch::async, [&] { return update(); });
  std::vector<std::string> bodies = {a.get().body, b.get().body};
  std::sort(bodies.begin(), bodies.end());
  // The second call waits for the first and finds the new file current
  // (unless the process has already ended, then it gets no answer).
  const std::string installed = reply(true, "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...");
  const std::string current = reply(false, "Установлена самая свежая версия KELVANOR OS");
  EXPECT_TRUE((bodies[0] == "" && bodies[1] == installed) || (bodies[0] == installed && bodies[1] == current) ||
              (bodies[0] == current && bodies[1] == installed))
      << bodies[0] << bodies[1];
  EXPECT_NE(agent->wait(), -1);
  EXPECT_EQ(kvtest::readText(program), kvtest::readText(fresh));
  EXPECT_FALSE(kvtest::exists(program + ".ota"));
  const std::string log = initLog();
  EXPECT_EQ(log.substr(0, 8), "restart\n");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "restarted more than once: " << log;
}

// The program itself with the ELF header's machine changed to another
// processor family: the hash is right, the file cannot run here.
std::string otherArchitecture(const std::string& program, const std::string& path) {
  std::string bytes = kvtest::readText(program);
  const uint16_t machine = bytes[18] == 62 ? 183 : 62;  // x86-64 <-> AArch64
  bytes[18] = static_cast<char>(machine & 0xFF);
  bytes[19] = static_cast<char>(machine >> 8);
  kvtest::writeText(path, bytes, 0755);
  return path;
}

TEST_F(SelfUpdateProgram, BuildOfAnotherArchitectureIsRefused) {
  const std::string original = kvtest::readText(program);
  startMirror(otherArchitecture(program, dir.file("other-arch")));
  startAgent();
  expectRefused(update(), "обновление не запускается на этом роутере", original);
  EXPECT_EQ(initLog(), "");
}

// A release folder as make release writes it: the program under its asset
// name, SHA256SUMS in the checksum tool's format, and its signature.
class SignedSelfUpdate : public SelfUpdateProgram {
 protected:
  void SetUp() override {
    SelfUpdateProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key = kvtest::makeSigningKey(dir.path(), "release");
    other = kvtest::makeSigningKey(dir.path(), "other");
  }
  // The list names version (default: one newer than this build) and a date after this build.
  std::string releaseFolder(const std::string& file, const kvtest::SigningKey* signer, std::string version = "") {
    const std::string folder = dir.file("dist");
    const std::string asset = "kelvanor-router-linux-" + std::string(kv::kArch);
    if (version.empty()) {
      version = kv::kAgentVersion;
      size_t dot = version.rfind('.');
      version = version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
    }
    const std::string release = "# version " + version + "\n# date 2099-01-01T00:00:00Z\n# expires 2099-12-31\n";
    kvtest::writeText(folder + "/" + asset, kvtest::readText(file), 0755);
    kvtest::writeText(folder + "/SHA256SUMS",
                      release + kv::crypto::sha256Hex(kvtest::readText(file)) + "  " + asset + "\n");
    ::unlink((folder + "/SHA256SUMS.sig").c_str());
    if (signer != nullptr) kvtest::signFile(*signer, folder + "/SHA256SUMS");
    return folder;
  }
  void startSignedAgent() { startAgent({{"KV_DEV_UPDATE_PUBKEY", key.publicPem}}); }
  kvtest::SigningKey key, other;
};

TEST_F(SignedSelfUpdate, SignedReleaseInstalls) {
  std::string fresh = newBuild("fresh");
  startMirror(fresh, {"--mirror-dir", releaseFolder(fresh, &key)});
  startSignedAgent();
  expectInstalled(update(), fresh, "");
}

// Signed with the right key, and still refused: an older release replayed by
// a mirror that was taken over, and a script (its hash right) that would
// pass the usage check.
TEST_F(SignedSelfUpdate, ReplayedOlderReleaseAndScriptsAreRefused) {
  const std::string original = kvtest::readText(program);
  const std::string script = dir.file("script");
  kvtest::writeText(script, "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    const char* name;
    std::string file, version, error;
  } cases[] = {
      {"an older release", newBuild("old"), "2.4.0", "обновление старее установленной версии"},
      {"a script", script, "", "обновление не запускается на этом роутере"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startMirror(c.file, {"--mirror-dir", releaseFolder(c.file, &key, c.version)});
    startSignedAgent();
    expectRefused(update(), c.error, original);
    agent.reset();
    mirror.reset();
  }
  EXPECT_EQ(initLog(), "");
}

TEST_F(SignedSelfUpdate, UnverifiedReleaseIsRefused) {
  const std::string original = kvtest::readText(program);
  std::string fresh = newBuild("fresh");
  struct Case {
    const char* name;
    const kvtest::SigningKey* signer;
  } cases[] = {{"no signature", nullptr}, {"signed by another key", &other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startMirror(fresh, {"--mirror-dir", releaseFolder(fresh, c.signer), "--record", dir.file("mirror.log")});
    startSignedAgent();
    expectRefused(update(), "подпись обновления не подтверждена", original);
    agent.reset();
    mirror.reset();
  }
  // The program file itself was never requested.
  EXPECT_EQ(kvtest::readText(dir.file("mirror.log")).find("/router-bin/kelvanor-router-linux-"), std::string::npos);
  EXPECT_EQ(initLog(), "");
}

}  // namespace
