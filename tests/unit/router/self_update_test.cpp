/*
 * Exercises the router's over-the-air self-update: SHA-256 of files, parsing of the checksum list
 * and its release lines, version comparison, the ELF check, and performSafeOTA from end to end.
 * Most tests use MirrorTest, an httplib server on loopback whose handlers read the list, program
 * and signature under a mutex while the test body changes them. The fixture points kv::endpoints()
 * at that server and redirects the install target to a scratch file. Each run is then judged by
 * the target's bytes and by whether the ".ota", ".prev" and ".trial" files beside it exist.
 * SignedMirrorTest adds a release key and serves a detached signature of the list. A raw socket
 * server covers answers cut off after their headers.
 */
#include "router/self_update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "core/endpoints.h"
#include "core/platform.h"
#include "core/process.h"
#include "router/update_restart.h"
#include "support/raw_http_server.h"
#include "support/test_support.h"
#include "support/tls.h"

namespace {

namespace ota = kv::ota;

// The digest the "empty" case of Sha256KnownVectors expects; kAbcHash is the one its "abc" case
// expects.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A program of this machine for the update's checks (tests/fakes/fake_update):
// it runs ("runs"), fails, crashes or hangs, tagged so each build differs.
std::string runnable(const std::string& tag, const std::string& mode = "runs") {
  // Read once and kept for every later call. The tag line appended below makes each result's
  // bytes, and so its hash, differ, which lets a test tell one served build from another and from
  // the installed one.
  static const std::string program = kvtest::readText(KV_FAKE_fake_update);
  return program + "\nKV-FAKE-UPDATE:" + mode + " " + tag + "\n";
}

// The version one patch release after this build's ("2.5.0" -> "2.5.1").
std::string nextVersion() {
  std::string v = kv::kAgentVersion;
  size_t dot = v.rfind('.');
  // Bumps only the last dotted part. For "2.5.0", rfind gives 3, the prefix is "2.5." and
  // stoi("0")+1 gives "2.5.1". With no dot, dot+1 wraps to 0, so "10" becomes "11".
  return v.substr(0, dot + 1) + std::to_string(std::stoi(v.substr(dot + 1)) + 1);
}

// Formats t as a UTC timestamp with a trailing Z, the form the "# date" release line carries.
// gmtime_r fills a local tm rather than a shared static one. 32 bytes hold the 20 characters plus
// the terminator.
std::string utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "YYYY-MM-DD" of the UTC day days from now.
std::string dayFromNow(int days) {
  // days may be negative (dayFromNow(-1) builds an expired list). The cast makes the product be
  // computed in time_t, not int.
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 60 * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The version, date and expiry lines a release puts ahead of its hashes
// (valid for 60 days unless told).
std::string releaseLines(const std::string& version, const std::string& date,
                         const std::string& expires = dayFromNow(60)) {
  // Each line ends in "\n" and the three lines come ahead of the hash lines that serve() appends.
  // Each call takes the default expiry anew, 60 days from that call.
  return "# version " + version + "\n# date " + date + "\n# expires " + expires + "\n";
}
// The next patch version dated now: every MirrorTest serves this unless a test assigns `release`
// before calling serve().
std::string newerRelease() { return releaseLines(nextVersion(), utc(std::time(nullptr))); }

// Goes through a temporary file because sha256File hashes a path, not bytes. The value is taken
// unchecked, so the write must succeed.
std::string hashOf(const std::string& bytes) {
  kvtest::TempDir d;
  kvtest::writeText(d.file("f"), bytes);
  return ota::sha256File(d.file("f")).value();
}

TEST(SelfUpdate, Sha256KnownVectors) {
  kvtest::TempDir d;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", kEmptyHash},
      {"abc", "abc", kAbcHash},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Larger than the read buffer, so the digest spans many reads.
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The same file is overwritten for each case, so every case hashes exactly its own bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::writeText(d.file("f"), c.bytes);
    auto got = ota::sha256File(d.file("f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // A missing path yields an error, not a digest. Its text is "open <path>: " followed by the
  // lower-case system message.
  auto missing = ota::sha256File(d.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open " + d.file("missing") + ": no such file or directory");
}

TEST(SelfUpdate, ParseChecksumList) {
  // h64 checks the normal case. H64 mixes capitals and digits to show that the parser lowers the
  // hash it returns.
  const std::string h64(64, 'a');
  const std::string H64 = "ABCDEF" + std::string(58, '0');
  const std::string name = "kelvanor-router-linux-arm64";
  struct Case {
    const char* name;
    std::string list;
    std::string want;
  } cases[] = {
      {"two blanks", h64 + "  " + name + "\n", h64},
      {"binary marker", h64 + " *" + name + "\n", h64},
      {"CRLF and other lines", "1111  other\r\n" + h64 + "  " + name + "\r\n", h64},
      {"upper case lowered", H64 + "  " + name, "abcdef" + std::string(58, '0')},
      {"first match wins", h64 + "  " + name + "\n" + std::string(64, 'b') + "  " + name + "\n", h64},
      {"signature file does not match", h64 + "  " + name + ".sig\n", ""},
      {"architecture in capitals does not match", h64 + "  kelvanor-router-linux-ARM64\n", ""},
      {"one-field line skipped", name + "\n", ""},
      {"short hash returned as listed", "abc  " + name + "\n", "abc"},
      {"empty list", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means no line named exactly `name`. The name must match in full and with the
    // same case; a ".sig" suffix or "ARM64" does not count. At most one '*' may precede it, and
    // the hash length is not checked here: "abc" comes back as is.
    EXPECT_EQ(ota::parseSHA256Sums(c.list, name), c.want);
  }
}

TEST(SelfUpdate, AssetNameFollowsBuildArchitecture) {
  // The asset name is the fixed prefix plus the build's architecture string, so each architecture
  // fetches its own file from the mirror.
  EXPECT_EQ(ota::assetName(), std::string("kelvanor-router-linux-") + kv::kArch);
}

TEST(SelfUpdate, RunningProgramPathIsResolved) {
  auto p = ota::runningProgramPath();
  ASSERT_TRUE(p.has_value()) << p.error().text;
  char buf[4096];
  // readlink does not add a terminator, so only its first n bytes are compared, and one byte of
  // the buffer is held back.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*p, std::string(buf, static_cast<size_t>(n)));
  EXPECT_EQ(p->front(), '/');
}

// A loopback mirror serving a checksum list and one program file, with the
// update target pointed at a scratch "installed program".
class MirrorTest : public ::testing::Test {
 public:
  // Every handler runs on the server's thread and reads the fixture's fields under `mu`, because
  // the test body changes them between runs. The request counters are atomics and are counted
  // before the lock, so even a 404 counts.
  void SetUp() override {
    svr.Get("/router-bin/SHA256SUMS", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      res.status = listStatus;
      res.set_content(list, "text/plain");
    });
    svr.Get("/router-bin/SHA256SUMS.sig", [this](const httplib::Request&, httplib::Response& res) {
      ++signatureRequests;
      std::lock_guard l(mu);
      if (signature.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(signature, "application/octet-stream");
    });
    svr.Get("/router-bin/" + ota::assetName(), [this](const httplib::Request&, httplib::Response& res) {
      ++programRequests;
      std::lock_guard l(mu);
      res.status = programStatus;
      res.set_content(program, "application/octet-stream");
    });
    // Binding to a free loopback port lets runs in parallel avoid each other. listen_after_bind
    // blocks until stop(), hence its own thread.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    // Waiting for is_running keeps the first request from racing the listener.
    ASSERT_TRUE(kvtest::waitFor([this] { return svr.is_running(); }));
    // The endpoints are saved before they are pointed at this server. TearDown puts them back so
    // later tests start from the same settings.
    saved = kv::endpoints();
    kv::endpoints().scheme = "http";
    kv::endpoints().mirrorHost = "127.0.0.1";
    kv::endpoints().mirrorPort = std::to_string(port);
    target = dir.file("kelvanor-router");
    // The scratch "installed program" has mode 0755, so tests can check that an install keeps that
    // mode.
    kvtest::writeText(target, "old program", 0755);
    ota::setTargetOverride(target);
  }
  // The override and endpoints are restored first. stop() makes listen_after_bind return, so the
  // join cannot hang.
  void TearDown() override {
    ota::setTargetOverride("");
    kv::endpoints() = saved;
    svr.stop();
    thread.join();
  }
  // Program and list change under one lock, so a handler never serves a new program with an old
  // list. The list carries the current `release` lines, a decoy line for another asset, and then
  // the line for this build's asset.
  void serve(const std::string& bytes, const std::string& listedHash) {
    std::lock_guard l(mu);
    program = bytes;
    list = release + "0000  kelvanor-router-linux-other\n" + listedHash + "  " + ota::assetName() + "\n";
  }

  httplib::Server svr;
  std::thread thread;
  int port = 0;
  kv::Endpoints saved;
  kvtest::TempDir dir;
  std::string target;
  std::mutex mu;
  std::string list, program;
  std::string signature;                 // served as SHA256SUMS.sig; empty: 404
  // Built once per fixture. A test may overwrite it before serve(), because serve() reads it each
  // time.
  std::string release = newerRelease();  // the list's version and date lines
  int listStatus = 200, programStatus = 200;
  std::atomic<int> programRequests{0}, signatureRequests{0};
};

TEST_F(MirrorTest, InstallsANewBuildThenFindsItUpToDate) {
  const std::string fresh = runnable("new \x01\x02");
  // The listed hash is the served program's own, so the download passes the hash check and the run
  // checks.
  serve(fresh, hashOf(fresh));
  auto first = ota::performSafeOTA();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->updated);
  EXPECT_EQ(first->message, "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...");
  EXPECT_EQ(kvtest::readText(target), fresh);
  EXPECT_EQ(kvtest::fileMode(target), 0755u);
  EXPECT_FALSE(kvtest::exists(target + ".ota"));
  // The replaced program stays for the way back; the new one is on trial.
  EXPECT_EQ(kvtest::readText(target + ".prev"), "old program");
  EXPECT_EQ(kvtest::readText(target + ".trial"), "0\n");

  // The listed hash now equals the installed file's, so this run reports up to date without
  // downloading again, and programRequests stays at 1.
  auto second = ota::performSafeOTA();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->updated);
  EXPECT_EQ(second->message, "Установлена самая свежая версия KELVANOR OS");
  EXPECT_EQ(programRequests.load(), 1);
  EXPECT_EQ(signatureRequests.load(), 0);  // no update key: the list is not signed
}

TEST_F(MirrorTest, UpperCaseListedHashMatches) {
  // The hash of the installed bytes, in capitals. The run must see them as equal, report up to
  // date and never fetch "unused".
  std::string upper = hashOf("old program");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve("unused", upper);
  auto r = ota::performSafeOTA();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->updated);
  EXPECT_EQ(programRequests.load(), 0);
}

TEST_F(MirrorTest, FailuresLeaveTheProgramAndNoStagingFile) {
  const std::string asset = ota::assetName();
  struct Case {
    const char* name;
    std::function<void(MirrorTest&)> setup;
    std::string error;
  } cases[] = {
      {"list missing",
       [](MirrorTest& t) {
         t.serve("x", hashOf("x"));
         t.listStatus = 404;
       },
       "не удалось получить SHA256SUMS с зеркала"},
      {"asset not listed",
       [](MirrorTest& t) {
         t.serve("x", hashOf("x"));
         std::lock_guard l(t.mu);
         // The lock is needed because the server thread reads `list`. The replacement holds no
         // line for this asset at all.
         t.list = "abc  other\n";
       },
       "хеш для " + asset + " не найден в SHA256SUMS"},
      {"63-character hash", [](MirrorTest& t) { t.serve("x", hashOf("x").substr(1)); },
       "хеш для " + asset + " не найден в SHA256SUMS"},
      {"65-character hash", [](MirrorTest& t) { t.serve("x", hashOf("x") + "0"); },
       "хеш для " + asset + " не найден в SHA256SUMS"},
      {"program missing",
       [](MirrorTest& t) {
         t.serve("x", hashOf("x"));
         t.programStatus = 404;
       },
       "не удалось скачать обновление с зеркала"},
      {"hash mismatch", [](MirrorTest& t) { t.serve("tampered", hashOf("genuine")); },
       "ошибка проверки SHA-256 скачанного обновления"},
      {"empty download", [](MirrorTest& t) { t.serve("", hashOf("genuine")); },
       "ошибка проверки SHA-256 скачанного обновления"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Statuses are reset for each case, because "list missing" and "program missing" leave a 404
    // set for the next case.
    listStatus = 200;
    programStatus = 200;
    c.setup(*this);
    auto r = ota::performSafeOTA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    // Whatever fails, the installed program keeps its bytes and no staging file is left behind.
    EXPECT_EQ(kvtest::readText(target), "old program");
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
}

TEST_F(MirrorTest, DownloadIsCutAtTwentyMebibytes) {
  // A file of 25 MiB whose listed hash is that of its first 20 MiB: the
  // copy must stop at the cap, so the hash matches and the file installed is
  // exactly the first 20 MiB.
  std::string big = runnable("big");
  const size_t programSize = big.size();
  // 25 << 20 is 26214400 bytes, padded with 'z'. Past the program and one more page, every 4096th
  // byte takes a value from its block number, so distinct blocks differ.
  big.resize(25 << 20, 'z');
  for (size_t i = programSize + 4096; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  // The hash listed is that of the first 20 << 20 = 20971520 bytes. The cut copy still begins with
  // the fake program, so it passes the run checks and installs.
  serve(big, hashOf(big.substr(0, 20 << 20)));
  auto r = ota::performSafeOTA();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->updated);
  EXPECT_EQ(kvtest::readText(target).size(), size_t{20} << 20);

  // Listed with the whole file's hash, the cut file is rejected.
  kvtest::writeText(target, "old program", 0755);
  serve(big, hashOf(big));
  auto rejected = ota::performSafeOTA();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().text, "ошибка проверки SHA-256 скачанного обновления");
  EXPECT_EQ(kvtest::readText(target), "old program");
  EXPECT_FALSE(kvtest::exists(target + ".ota"));
}

TEST_F(MirrorTest, StagingFileThatCannotBeCreated) {
  // The staging file is the target path plus ".ota", in the target's own directory. Under a
  // missing directory its open fails, and the error shows a prefix and then the open error with
  // that path.
  ota::setTargetOverride(dir.file("no-such-dir/kelvanor-router"));
  serve("x", hashOf("x"));
  auto r = ota::performSafeOTA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "нет прав/места для записи: open " + dir.file("no-such-dir/kelvanor-router.ota") +
                                ": no such file or directory");
}

TEST_F(MirrorTest, UnreachableMirror) {
  // freePort gives a port nothing listens on. The refused connection is reported with the same
  // text as a list that answers 404.
  kv::endpoints().mirrorPort = std::to_string(kvtest::freePort());
  auto r = ota::performSafeOTA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "не удалось получить SHA256SUMS с зеркала");
}

TEST_F(MirrorTest, ConcurrentCallsDoNotOverlap) {
  std::string fresh = runnable("concurrent");
  // 3 MiB makes the download last long enough for the two calls to overlap if nothing kept them
  // apart.
  fresh.resize(3 << 20, 'n');
  serve(fresh, hashOf(fresh));
  std::promise<void> go;
  // Both tasks wait on this shared future, so set_value releases them together.
  std::shared_future<void> start = go.get_future().share();
  auto run = [start] {
    start.wait();
    return ota::performSafeOTA();
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_NE(ra->updated, rb->updated);  // one installs, the other finds it current
  // One download in all: the second call ran after the first had installed, and found the new hash
  // already in place.
  EXPECT_EQ(programRequests.load(), 1);
  EXPECT_EQ(kvtest::readText(target), fresh);
  EXPECT_FALSE(kvtest::exists(target + ".ota"));
}

TEST_F(MirrorTest, DownloadsThatDoNotRunHereAreRefused) {
  // A real system program cut to a third of its length stands for a download that stops short.
  auto trueProgram = kv::proc::lookPath("true");
  ASSERT_TRUE(trueProgram.has_value());
  std::string truncated = kvtest::readText(*trueProgram);
  truncated.resize(truncated.size() / 3);
  const std::string own = runnable("header");
  // The program with one byte of its ELF header changed.
  auto changed = [&](size_t at, char to) {
    std::string b = own;
    b[at] = to;
    return b;
  };
  // Byte 18 is the low byte of e_machine in a little-endian ELF header. Below, byte 4 is the class
  // (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1 for little, 2 for big), and byte 16 the
  // type, where 1 marks a relocatable object.
  const char otherMachine = own[18] == 62 ? static_cast<char>(183) : static_cast<char>(62);  // x86-64 <-> AArch64
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"usage fails", runnable("fails", "fails")},
      {"killed by a signal", runnable("crashes", "crashes")},
      {"not a program", "just text, no interpreter line\n"},
      {"cut short", truncated},
      {"interpreter missing", "#!/nonexistent/interpreter\n"},
      {"never ends", runnable("hangs", "hangs")},
      {"a script that prints its usage", "#!/bin/sh\nexit 0\n"},
      {"a program of another machine", changed(18, otherMachine)},
      {"a program of the other word size", changed(4, own[4] == 2 ? 1 : 2)},
      {"a program of the other byte order", changed(5, own[5] == 1 ? 2 : 1)},
      {"an object file, not a program", changed(16, 1)},
      {"prints its usage, fails its self-test", runnable("untested", "untested")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each candidate is listed with its own correct hash, so only the run checks can refuse it.
    serve(c.bytes, hashOf(c.bytes));
    auto r = ota::performSafeOTA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "обновление не запускается на этом роутере");
    EXPECT_EQ(kvtest::readText(target), "old program");
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
    // No ".prev" or ".trial" appears, which shows that the refusal comes before the installed
    // program is moved aside.
    EXPECT_FALSE(kvtest::exists(target + ".prev"));
    EXPECT_FALSE(kvtest::exists(target + ".trial"));
  }
}

// The staged program is asked for its usage, then for its self-test with
// this process's own options (the new build must take the command line the
// init script gives).
TEST_F(MirrorTest, StagedProgramRunsItsSelfTestWithTheAgentsOptions) {
  // In "records" mode the tag is a path, and the fake program appends each command line it gets to
  // that file, one line per run.
  const std::string fresh = runnable(dir.file("runs"), "records");
  serve(fresh, hashOf(fresh));
  ASSERT_TRUE(ota::performSafeOTA().has_value());
  std::string own;
  for (const auto& a : kv::ota::ownArguments()) own += " " + a;
  // The two runs come in this order: first "-h" alone, then "-self-test" followed by every
  // argument this test process was started with.
  EXPECT_EQ(kvtest::readText(dir.file("runs")), "-h\n-self-test" + own + "\n");
}

TEST_F(MirrorTest, StagingNeverFollowsAPlantedLink) {
  // A link (or a stale file) where the staging file goes: the link's target
  // keeps its bytes, the update writes a fresh file of its own.
  const std::string victim = dir.file("victim");
  // Mode 0644 and the text "precious" are what must survive if the staging step were to write
  // through a planted link.
  kvtest::writeText(victim, "precious", 0644);
  const std::string fresh = runnable("fresh");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), (target + ".ota").c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), (target + ".ota").c_str()), 0); }},
      {"stale file", [&] { kvtest::writeText(target + ".ota", "stale bytes of an earlier try", 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old bytes are restored for each case, since the previous case installed `fresh` and the
    // same list would otherwise be up to date.
    kvtest::writeText(target, "old program", 0755);
    // The link or file is planted before the run, at the exact staging path, target plus ".ota".
    c.plant();
    serve(fresh, hashOf(fresh));
    auto r = ota::performSafeOTA();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r->updated);
    EXPECT_EQ(kvtest::readText(target), fresh);
    EXPECT_EQ(kvtest::fileMode(target), 0755u);
    EXPECT_EQ(kvtest::readText(victim), "precious");
    // The dangling link's target is never created, so the staging open did not follow the link.
    EXPECT_FALSE(kvtest::exists(dir.file("nowhere")));
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
}

class SignedMirrorTest : public MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    // Two keys in the same scratch directory: only "release" is trusted through endpoints, and
    // "other" signs lists that must fail.
    key = kvtest::makeSigningKey(keys.path(), "release");
    other = kvtest::makeSigningKey(keys.path(), "other");
    kv::endpoints().updatePublicKey = kvtest::readText(key.publicPem);
  }
  // Serves bytes with their hash and the list signed by k.
  void serveSigned(const std::string& bytes, const kvtest::SigningKey& k) {
    serve(bytes, hashOf(bytes));
    // The list is written out exactly as serve() composed it, so the signature covers the bytes
    // the mirror serves. Signing happens outside the lock; only the assignment needs it.
    kvtest::writeText(keys.file("SHA256SUMS"), list);
    std::string sig = kvtest::signFile(k, keys.file("SHA256SUMS"));
    std::lock_guard l(mu);
    signature = sig;
  }
  kvtest::TempDir keys;
  kvtest::SigningKey key, other;
};

TEST_F(SignedMirrorTest, SignedListInstalls) {
  const std::string fresh = runnable("signed");
  serveSigned(fresh, key);
  auto r = ota::performSafeOTA();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->updated);
  EXPECT_EQ(kvtest::readText(target), fresh);
  // A key in endpoints makes the run fetch the signature once, unlike the unsigned fixture, where
  // none is asked for.
  EXPECT_EQ(signatureRequests.load(), 1);
}

TEST_F(SignedMirrorTest, UnverifiedListsDownloadNothing) {
  const std::string fresh = runnable("unsigned");
  struct Case {
    const char* name;
    std::function<void(SignedMirrorTest&)> setup;
  } cases[] = {
      {"signature missing", [&](SignedMirrorTest& t) { t.serve(fresh, hashOf(fresh)); }},
      {"signed by another key", [&](SignedMirrorTest& t) { t.serveSigned(fresh, t.other); }},
      {"list changed after signing",
       [&](SignedMirrorTest& t) {
         t.serveSigned(fresh, t.key);
         std::lock_guard l(t.mu);
         // Appended after signing, the extra line changes the served list, so the earlier
         // signature no longer matches it.
         t.list += "0000  kelvanor-router-linux-extra\n";
       }},
      {"up-to-date list without signature",
       [&](SignedMirrorTest& t) { t.serve("old program", hashOf("old program")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts with no signature, otherwise one served by an earlier case would still be
      // served.
      std::lock_guard l(mu);
      signature.clear();
    }
    c.setup(*this);
    auto r = ota::performSafeOTA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "подпись обновления не подтверждена");
    EXPECT_EQ(kvtest::readText(target), "old program");
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
  // No case downloads the program: the signature is checked before any download, even for a list
  // that would be up to date.
  EXPECT_EQ(programRequests.load(), 0);
}

}  // namespace

namespace {

// The mirror's answers ending badly once their status line and headers are
// in: the list's read error is ignored (what arrived is used); the program's
// is a failed copy with its own text, not an unreachable mirror.
TEST(SelfUpdateReadErrors, AfterTheHeaders) {
  using kvtest::RawHttpServer;
  using End = RawHttpServer::End;
  const std::string fresh = runnable("after a reset");
  // The list is built by hand here because there is no fixture: release lines, then the single
  // line for this asset.
  const std::string list = newerRelease() + hashOf(fresh) + "  " + ota::assetName() + "\n";
  // head() gives a status line and headers with that content length. End::Close ends the answer
  // normally, while End::Reset breaks the connection.
  const RawHttpServer::Answer wholeList{RawHttpServer::head(200, list.size()) + list, End::Close};
  const RawHttpServer::Answer wholeProgram{RawHttpServer::head(200, fresh.size()) + fresh, End::Close};
  struct Case {
    const char* name;
    RawHttpServer::Answer list, program;
    bool wantUpdated;
    std::string wantError;  // a prefix; "" = success
  };
  const std::string copyError = "Get \"http://127.0.0.1:";  // the transport's own text, naming the mirror only
  // In the first case the headers promise 4096 more bytes than are sent, then the connection
  // resets. The list that did arrive is complete, so the update still installs.
  const Case cases[] = {
      {"list cut by a reset: what arrived is used",
       {RawHttpServer::head(200, list.size() + 4096) + list, End::Reset},
       wholeProgram,
       true,
       ""},
      {"list: status line only",
       {"HTTP/1.1 200 OK\r\n", End::Reset},
       wholeProgram,
       false,
       "не удалось получить SHA256SUMS с зеркала"},
      {"list: 404 headers then reset",
       {RawHttpServer::head(404, 100), End::Reset},
       wholeProgram,
       false,
       "не удалось получить SHA256SUMS с зеркала"},
      {"program: 200 headers then reset",
       wholeList,
       {RawHttpServer::head(200, fresh.size()), End::Reset},
       false,
       copyError},
      {"program: 200 headers, part, reset",
       wholeList,
       {RawHttpServer::head(200, fresh.size()) + fresh.substr(0, 5), End::Reset},
       false,
       copyError},
      {"program: 404 headers then reset",
       wholeList,
       {RawHttpServer::head(404, 100), End::Reset},
       false,
       "не удалось скачать обновление с зеркала"},
  };
  // No fixture restores the endpoints here, so the test saves them itself and restores them at the
  // end.
  const kv::Endpoints saved = kv::endpoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and target for each case, so no case sees another case's installed program.
    kvtest::TempDir dir;
    const std::string target = dir.file("kelvanor-router");
    kvtest::writeText(target, "old program", 0755);
    ota::setTargetOverride(target);
    RawHttpServer mirror(
        [&](const std::string& line) { return line.starts_with("GET /router-bin/SHA256SUMS ") ? c.list : c.program; });
    kv::endpoints().scheme = "http";
    kv::endpoints().mirrorHost = "127.0.0.1";
    kv::endpoints().mirrorPort = std::to_string(mirror.port());
    auto r = ota::performSafeOTA();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->updated, c.wantUpdated);
      EXPECT_EQ(kvtest::readText(target), fresh);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text.starts_with(c.wantError)) << r.error().text;
      if (c.wantError == copyError) {
        // A copy error carries the transport's text, starting with the mirror's address and port
        // in quotes and then a colon and the reason.
        EXPECT_TRUE(r.error().text.starts_with(copyError + std::to_string(mirror.port()) + "\": ")) << r.error().text;
      }
      EXPECT_EQ(kvtest::readText(target), "old program");
    }
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
  ota::setTargetOverride("");
  kv::endpoints() = saved;
}

}  // namespace

namespace {

TEST(SelfUpdate, ReleaseLinesOfTheList) {
  struct Case {
    const char* name;
    std::string list;
    std::string version;
    long long date;
    // -1 marks a field that is missing or malformed. `expires` is the end of the expiry day: the
    // start of that day plus 86400.
    long long expires = -1;  // the end of the expiry day
  } cases[] = {
      {"as a release writes them", "# version 2.5.1\n# date 2026-11-02T04:00:00Z\n# expires 2027-01-01\nabc  x\n",
       "2.5.1", 1793592000, 1798761600 + 86400},
      {"CRLF", "# version 2.5.1\r\n# date 1970-01-01T00:00:00Z\r\n# expires 1970-01-01\r\n", "2.5.1", 0, 86400},
      {"the first of each counts",
       "# version 3.0.0\n# version 9.9.9\n# date 2026-01-01T00:00:00Z\n# expires 2026-02-01\n# expires 2099-01-01\n",
       "3.0.0", 1767225600, 1769904000 + 86400},
      {"none", "abc  kelvanor-router-linux-arm64\n", "", -1},
      {"date without its zone", "# date 2026-11-02T04:00:00\n", "", -1},
      {"date out of range", "# date 2026-13-02T04:00:00Z\n", "", -1},
      {"date not digits", "# date 2026-1a-02T04:00:00Z\n", "", -1},
      {"extra words are no release line", "# version 2.5.1 beta\n", "", -1},
      {"expiry with a time is malformed", "# expires 2027-01-01T00:00:00Z\n", "", -1, -1},
      {"expiry month out of range", "# expires 2027-13-01\n", "", -1, -1},
      {"expiry not digits", "# expires 2027-0x-01\n", "", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ota::parseReleaseInfo(c.list);
    // Each field is kept or dropped alone, so a bad date leaves the version untouched and the
    // other way round. A line with extra words is ignored.
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.date, c.date);
    EXPECT_EQ(r.expires, c.expires);
  }
}

TEST(SelfUpdate, VersionsCompareNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"2.5.0", "2.5.0", 0},
      {"2.5.1", "2.5.0", 1},
      {"2.4.9", "2.5.0", -1},
      {"2.10.0", "2.9.9", 1},
      {"2.5", "2.5.0", 0},
      {"2.5.0.1", "2.5", 1},
      {"02.5.0", "2.5.0", 0},
      {"10", "9.99.99", 1},
      {"99999999999999999999.0", "99999999999999999998.9", 1},
      {"", "2.5.0", std::nullopt},
      {"2..5", "2.5.0", std::nullopt},
      {"2.5.0-rc1", "2.5.0", std::nullopt},
      {"v2.5.0", "2.5.0", std::nullopt},
      {"2.5.", "2.5.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Parts compare as numbers, a missing part counts as zero, and leading zeros do not matter.
    // Parts too long for 64 bits still compare. Empty parts, letters, suffixes and a trailing dot
    // give nullopt.
    EXPECT_EQ(ota::compareVersions(c.a, c.b), c.want);
  }
}

TEST(SelfUpdate, ThisProgramIsAProgramForThisMachine) {
  EXPECT_TRUE(ota::checkProgramForThisMachine("/proc/self/exe").has_value());
  EXPECT_TRUE(ota::checkProgramForThisMachine(KV_FAKE_fake_update).has_value());
  // A path that cannot be read is refused with the same text as a program that will not run here.
  auto missing = ota::checkProgramForThisMachine("/nonexistent/program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "обновление не запускается на этом роутере");
}

// Only a newer release installs: an older one (a replayed list), one without
// its version, date or expiry, one dated before this build, or one past its
// expiry day is refused before anything is downloaded; the same version is up
// to date.
TEST_F(MirrorTest, OnlyNewerReleasesInstall) {
  const char* kExpired =
      "срок действия списка обновления истёк: установленная программа остаётся, зеркалу нужен свежий подписанный "
      "список";
  const std::string fresh = runnable("release");
  const std::string now = utc(std::time(nullptr));
  struct Case {
    const char* name;
    std::string release;
    std::string error;  // "" = up to date
  } cases[] = {
      {"an older version", releaseLines("2.4.9", now), "обновление старее установленной версии"},
      {"a far older version", releaseLines("1.0", now), "обновление старее установленной версии"},
      {"the same version", releaseLines(kv::kAgentVersion, now), ""},
      {"no version or date", "", "в SHA256SUMS нет версии или даты выпуска"},
      {"no date", "# version 99.0.0\n", "в SHA256SUMS нет версии или даты выпуска"},
      {"a version that is no number", releaseLines("latest", now), "в SHA256SUMS нет версии или даты выпуска"},
      {"dated before this build", releaseLines(nextVersion(), utc(kv::kBuildEpoch - 1)),
       "список обновления выпущен раньше установленной программы"},
      {"no expiry", "# version 99.0.0\n# date " + now + "\n", "в SHA256SUMS нет срока действия списка"},
      {"an expiry that is no day", releaseLines(nextVersion(), now, "soon"), "в SHA256SUMS нет срока действия списка"},
      {"expired yesterday", releaseLines(nextVersion(), now, dayFromNow(-1)), kExpired},
      {"expired, the same version", releaseLines(kv::kAgentVersion, now, dayFromNow(-1)), kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned before serve(), which builds the list from `release`.
    release = c.release;
    serve(fresh, hashOf(fresh));
    auto r = ota::performSafeOTA();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_FALSE(r->updated);
      EXPECT_EQ(r->message, "Установлена самая свежая версия KELVANOR OS");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_EQ(kvtest::readText(target), "old program");
  }
  // Every refusal and the up-to-date case come before any download.
  EXPECT_EQ(programRequests.load(), 0);
  // Dated this build's second, numbered "2.10" against "2.9", valid
  // through today: newer.
  release = releaseLines("99.10", utc(kv::kBuildEpoch), dayFromNow(0));
  serve(fresh, hashOf(fresh));
  auto r = ota::performSafeOTA();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->updated);
}

// A program built without an update key: the nightly attempt never asks the
// mirror; a manual update still works, with a warning in its outcome.
TEST_F(MirrorTest, UnsignedBuildsUpdateOnlyByHandAndWarn) {
  // The plain MirrorTest sets no update key, so this build counts as unsigned.
  ASSERT_EQ(kv::endpoints().updatePublicKey, "");
  const std::string fresh = runnable("by hand");
  serve(fresh, hashOf(fresh));
  // A nightly run is refused before the mirror is asked anything; a manual run installs but
  // carries a warning.
  auto nightly = ota::performSafeOTA(ota::Trigger::Nightly);
  ASSERT_FALSE(nightly.has_value());
  EXPECT_EQ(nightly.error().text, "ночное обновление выключено: программа собрана без ключа подписи обновлений");
  EXPECT_EQ(programRequests.load(), 0);
  EXPECT_EQ(kvtest::readText(target), "old program");

  auto manual = ota::performSafeOTA(ota::Trigger::Manual);
  ASSERT_TRUE(manual.has_value()) << manual.error().text;
  EXPECT_TRUE(manual->updated);
  EXPECT_EQ(manual->warning, "программа собрана без ключа подписи: подлинность обновления не проверяется");
}

TEST_F(SignedMirrorTest, NightlyAndManualWithoutWarning) {
  const std::string fresh = runnable("nightly");
  serveSigned(fresh, key);
  auto r = ota::performSafeOTA(ota::Trigger::Nightly);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->updated);
  // With a trusted key, a nightly run installs and the outcome carries no warning.
  EXPECT_EQ(r->warning, "");
}

// An old release, signed with the right key and served again by a mirror
// that was taken over: its signature holds, its version does not.
TEST_F(SignedMirrorTest, ReplayedOlderSignedReleaseIsRefused) {
  // Assigned before serveSigned, so the signed list carries version 2.4.0, which must be older
  // than this build.
  release = releaseLines("2.4.0", "2026-01-01T00:00:00Z");
  const std::string old = runnable("2.4.0");
  serveSigned(old, key);
  auto r = ota::performSafeOTA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "обновление старее установленной версии");
  // The signature holds, but the version check refuses the list before the program is fetched.
  EXPECT_EQ(programRequests.load(), 0);
  EXPECT_EQ(kvtest::readText(target), "old program");
}

}  // namespace
