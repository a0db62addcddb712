#include "router/self_update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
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

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A program for the update's run checks: a shell script that exits 0 only
// when it is asked for its usage ("-h") or its self-test ("-self-test" and
// the agent's options), tagged so each build differs.
std::string runnable(const std::string& tag) {
  return "#!/bin/sh\n# build " + tag +
         "\n[ \"$1\" = -h ] && [ $# -eq 1 ] && exit 0\n[ \"$1\" = -self-test ] && exit 0\nexit 3\n";
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::writeText(d.file("f"), c.bytes);
    auto got = ota::sha256File(d.file("f"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  auto missing = ota::sha256File(d.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open " + d.file("missing") + ": no such file or directory");
}

TEST(SelfUpdate, ParseChecksumList) {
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
    EXPECT_EQ(ota::parseSHA256Sums(c.list, name), c.want);
  }
}

TEST(SelfUpdate, AssetNameFollowsBuildArchitecture) {
  EXPECT_EQ(ota::assetName(), std::string("kelvanor-router-linux-") + kv::kArch);
}

TEST(SelfUpdate, RunningProgramPathIsResolved) {
  auto p = ota::runningProgramPath();
  ASSERT_TRUE(p.has_value()) << p.error().text;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*p, std::string(buf, static_cast<size_t>(n)));
  EXPECT_EQ(p->front(), '/');
}

// A loopback mirror serving a checksum list and one program file, with the
// update target pointed at a scratch "installed program".
class MirrorTest : public ::testing::Test {
 public:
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
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    ASSERT_TRUE(kvtest::waitFor([this] { return svr.is_running(); }));
    saved = kv::endpoints();
    kv::endpoints().scheme = "http";
    kv::endpoints().mirrorHost = "127.0.0.1";
    kv::endpoints().mirrorPort = std::to_string(port);
    target = dir.file("kelvanor-router");
    kvtest::writeText(target, "old program", 0755);
    ota::setTargetOverride(target);
  }
  void TearDown() override {
    ota::setTargetOverride("");
    kv::endpoints() = saved;
    svr.stop();
    thread.join();
  }
  void serve(const std::string& bytes, const std::string& listedHash) {
    std::lock_guard l(mu);
    program = bytes;
    list = "0000  kelvanor-router-linux-other\n" + listedHash + "  " + ota::assetName() + "\n";
  }

  httplib::Server svr;
  std::thread thread;
  int port = 0;
  kv::Endpoints saved;
  kvtest::TempDir dir;
  std::string target;
  std::mutex mu;
  std::string list, program;
  std::string signature;  // served as SHA256SUMS.sig; empty: 404
  int listStatus = 200, programStatus = 200;
  std::atomic<int> programRequests{0}, signatureRequests{0};
};

TEST_F(MirrorTest, InstallsANewBuildThenFindsItUpToDate) {
  const std::string fresh = runnable("new \x01\x02");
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

  auto second = ota::performSafeOTA();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->updated);
  EXPECT_EQ(second->message, "Установлена самая свежая версия KELVANOR OS");
  EXPECT_EQ(programRequests.load(), 1);
  EXPECT_EQ(signatureRequests.load(), 0);  // no update key: the list is not signed
}

TEST_F(MirrorTest, UpperCaseListedHashMatches) {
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
    listStatus = 200;
    programStatus = 200;
    c.setup(*this);
    auto r = ota::performSafeOTA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(kvtest::readText(target), "old program");
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
}

TEST_F(MirrorTest, DownloadIsCutAtTwentyMebibytes) {
  // A file of 25 MiB whose listed hash is that of its first 20 MiB: the
  // copy must stop at the cap, so the hash matches and the file installed is
  // exactly the first 20 MiB.
  std::string big = runnable("big");
  big.resize(25 << 20, 'z');
  for (size_t i = 4096; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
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
  ota::setTargetOverride(dir.file("no-such-dir/kelvanor-router"));
  serve("x", hashOf("x"));
  auto r = ota::performSafeOTA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "нет прав/места для записи: open " + dir.file("no-such-dir/kelvanor-router.ota") +
                                ": no such file or directory");
}

TEST_F(MirrorTest, UnreachableMirror) {
  kv::endpoints().mirrorPort = std::to_string(kvtest::freePort());
  auto r = ota::performSafeOTA();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "не удалось получить SHA256SUMS с зеркала");
}

TEST_F(MirrorTest, ConcurrentCallsDoNotOverlap) {
  std::string fresh = runnable("concurrent");
  fresh.resize(3 << 20, 'n');
  serve(fresh, hashOf(fresh));
  std::promise<void> go;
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
  EXPECT_EQ(programRequests.load(), 1);
  EXPECT_EQ(kvtest::readText(target), fresh);
  EXPECT_FALSE(kvtest::exists(target + ".ota"));
}

TEST_F(MirrorTest, DownloadsThatDoNotRunHereAreRefused) {
  auto trueProgram = kv::proc::lookPath("true");
  ASSERT_TRUE(trueProgram.has_value());
  std::string truncated = kvtest::readText(*trueProgram);
  truncated.resize(truncated.size() / 3);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"usage fails", "#!/bin/sh\nexit 2\n"},
      {"killed by a signal", "#!/bin/sh\nkill -SEGV $$\n"},
      {"not a program", "just text, no interpreter line\n"},
      {"cut short", truncated},
      {"interpreter missing", "#!/nonexistent/interpreter\n"},
      {"never ends", "#!/bin/sh\nexec sleep 60\n"},
      {"prints its usage, fails its self-test", "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\nexit 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.bytes, hashOf(c.bytes));
    auto r = ota::performSafeOTA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "обновление не запускается на этом роутере");
    EXPECT_EQ(kvtest::readText(target), "old program");
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
    EXPECT_FALSE(kvtest::exists(target + ".prev"));
    EXPECT_FALSE(kvtest::exists(target + ".trial"));
  }
}

// The staged program is asked for its usage, then for its self-test with
// this process's own options (the new build must take the command line the
// init script gives).
TEST_F(MirrorTest, StagedProgramRunsItsSelfTestWithTheAgentsOptions) {
  const std::string fresh = "#!/bin/sh\necho \"$*\" >> \"" + dir.file("runs") + "\"\nexit 0\n";
  serve(fresh, hashOf(fresh));
  ASSERT_TRUE(ota::performSafeOTA().has_value());
  std::string own;
  for (const auto& a : kv::ota::ownArguments()) own += " " + a;
  EXPECT_EQ(kvtest::readText(dir.file("runs")), "-h\n-self-test" + own + "\n");
}

TEST_F(MirrorTest, StagingNeverFollowsAPlantedLink) {
  // A link (or a stale file) where the staging file goes: the link's target
  // keeps its bytes, the update writes a fresh file of its own.
  const std::string victim = dir.file("victim");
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
    kvtest::writeText(target, "old program", 0755);
    c.plant();
    serve(fresh, hashOf(fresh));
    auto r = ota::performSafeOTA();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r->updated);
    EXPECT_EQ(kvtest::readText(target), fresh);
    EXPECT_EQ(kvtest::fileMode(target), 0755u);
    EXPECT_EQ(kvtest::readText(victim), "precious");
    EXPECT_FALSE(kvtest::exists(dir.file("nowhere")));
    EXPECT_FALSE(kvtest::exists(target + ".ota"));
  }
}

class SignedMirrorTest : public MirrorTest {
 public:
  void SetUp() override {
    MirrorTest::SetUp();
    key = kvtest::makeSigningKey(keys.path(), "release");
    other = kvtest::makeSigningKey(keys.path(), "other");
    kv::endpoints().updatePublicKey = kvtest::readText(key.publicPem);
  }
  // Serves bytes with their hash and the list signed by k.
  void serveSigned(const std::string& bytes, const kvtest::SigningKey& k) {
    serve(bytes, hashOf(bytes));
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
         t.list += "0000  kelvanor-router-linux-extra\n";
       }},
      {"up-to-date list without signature",
       [&](SignedMirrorTest& t) { t.serve("old program", hashOf("old program")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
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
  const std::string list = hashOf(fresh) + "  " + ota::assetName() + "\n";
  const RawHttpServer::Answer wholeList{RawHttpServer::head(200, list.size()) + list, End::Close};
  const RawHttpServer::Answer wholeProgram{RawHttpServer::head(200, fresh.size()) + fresh, End::Close};
  struct Case {
    const char* name;
    RawHttpServer::Answer list, program;
    bool wantUpdated;
    std::string wantError;  // a prefix; "" = success
  };
  const std::string copyError = "Get \"http://127.0.0.1:";  // the transport's own text, naming the mirror only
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
  const kv::Endpoints saved = kv::endpoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
