#include "router/self_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "router/text_fields.h"
#include "router/update_restart.h"
#include "router/update_trial.h"

namespace kv::ota {

namespace {

constexpr long kTimeoutMs = 45'000;
constexpr size_t kListCap = 64 * 1024;
constexpr size_t kProgramCap = 20 * 1024 * 1024;
constexpr size_t kSignatureCap = 4096;
// How long the new program may take to print its usage, and to pass its
// self-test (a start on a copy of the state, one request served).
constexpr std::chrono::seconds kRunCheckLimit{10};
constexpr std::chrono::seconds kSelfTestLimit{30};

std::mutex& updateMutex() {
  static std::mutex mu;
  return mu;
}

std::string& targetOverride() {
  static std::string path;
  return path;
}

// The list's release against this program: newer goes on (nullopt), the
// same version is up to date, anything else is refused. A list past its
// expiry day is refused whatever it names.
std::optional<Result<Outcome>> judgeRelease(const ReleaseInfo& release) {
  auto order = compareVersions(release.version, kAgentVersion);
  if (!order || release.date < 0) return fail(kNoReleaseError);
  if (release.expires < 0) return fail(kNoExpiryError);
  if (static_cast<long long>(std::time(nullptr)) >= release.expires) return fail(kListExpiredError);
  if (*order < 0) return fail(kOlderError);
  if (*order == 0) return Outcome{false, kUpToDateMessage, ""};
  if (release.date < kBuildEpoch) return fail(kListOlderError);
  return std::nullopt;
}

bool sameHash(const Result<std::string>& have, const std::string& want) {
  return have && have->size() == 64 && *have == want;
}

// The staging file, opened only once the mirror answers 200. A stale one is
// removed and the file is created afresh, never through a link planted in its
// place; its hash is taken from the bytes as they are written.
struct Staging {
  std::string path;
  int fd = -1;
  bool opened = false;
  std::optional<Error> openError;
  std::optional<Error> writeError;
  crypto::Sha256 written;

  ~Staging() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    opened = true;
    ::unlink(path.c_str());  // a stale file (or link); a failure shows in the open
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) openError = pathError("open", path, errno);
    return fd >= 0;
  }
  bool write(const char* data, size_t size) {
    written.update(data, size);
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeError = pathError("write", path, n < 0 ? errno : EIO);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void remove() {
    closeFile();
    ::unlink(path.c_str());  // a failed deletion is not reported
  }
};

// The list's detached signature (SHA256SUMS.sig) from the mirror, checked
// against the public key the program was built with.
bool signatureHolds(const std::string& key, const std::string& base, const std::string& list) {
  http::Request sigReq;
  sigReq.url = base + "SHA256SUMS.sig";
  sigReq.timeoutMs = kTimeoutMs;
  sigReq.maxBody = kSignatureCap;
  auto sig = http::perform(sigReq);
  if (!sig || sig->status != 200) return false;
  return crypto::verifyP256(key, list, sig->body).has_value();
}

// The staged program proves it runs here: it prints its usage ("-h"), then
// passes its self-test with this agent's own options (a copy of the state,
// one request served on a loopback port of its own; the data folder and the
// core are left alone).
bool proveStagedProgram(const std::string& staged) {
  if (!proc::runQuietWithin({staged, "-h"}, kRunCheckLimit)) return false;
  std::vector<std::string> argv = {staged, "-self-test"};
  for (auto& a : ownArguments()) argv.push_back(std::move(a));
  auto tested = proc::runQuietWithin(argv, kSelfTestLimit);
  if (!tested) log::line("update self-test failed: " + tested.error().text);
  return tested.has_value();
}

// The mirror's list, its signature checked when the program has an update key.
Result<http::Response> fetchVerifiedList(const std::string& base) {
  http::Request listReq;
  listReq.url = base + "SHA256SUMS";
  listReq.timeoutMs = kTimeoutMs;
  listReq.maxBody = kListCap;
  listReq.keepPartialBody = true;  // once the headers are in, a read error only shortens the list
  auto list = http::perform(listReq);
  if (!list || list->status != 200) {
    return fail(
        Error("не удалось получить SHA256SUMS с зеркала", list ? http::answerKind(list->status) : list.error().kind));
  }
  if (const std::string& key = endpoints().updatePublicKey; !key.empty()) {
    if (!signatureHolds(key, base, list->body)) return fail(kUnsignedError);
  }
  return list;
}

Result<Outcome> update(const std::string& program) {
  const std::string asset = assetName();
  const std::string base = endpoints().mirrorBase() + "/router-bin/";

  auto list = fetchVerifiedList(base);
  if (!list) return fail(list.error());

  const std::string want = parseSHA256Sums(list->body, asset);
  if (want.size() != 64) return fail("хеш для " + asset + " не найден в SHA256SUMS");

  if (sameHash(sha256File(program), want)) return Outcome{false, kUpToDateMessage, ""};
  if (auto judged = judgeRelease(parseReleaseInfo(list->body))) return std::move(*judged);

  Staging staging;
  staging.path = program + ".ota";
  long status = 0;
  http::Request getReq;
  getReq.url = base + asset;
  getReq.timeoutMs = kTimeoutMs;
  getReq.maxBody = kProgramCap;
  getReq.onStatus = [&](long code) {
    status = code;
    return code == 200 && staging.open();
  };
  getReq.sink = [&](const char* data, size_t size) { return staging.write(data, size); };
  // A read error or time-out once the 200 headers are in is a failed copy
  // (its own text), not an unreachable mirror.
  getReq.keepPartialBody = true;
  auto got = http::perform(getReq);
  if (got) status = got->status;
  if (status != 200) {
    if (staging.opened) staging.remove();
    const ErrorKind kind = status != 0 ? http::answerKind(status) : (got ? ErrorKind::Other : got.error().kind);
    return fail(Error("не удалось скачать обновление с зеркала", kind));
  }
  if (!staging.opened) staging.open();  // a 200 answer without a body
  if (staging.openError) return fail(staging.openError->wrap("нет прав/места для записи"));
  if (!got || got->readError) {
    Error copyError = staging.writeError ? *staging.writeError : got ? *got->readError : got.error();
    staging.remove();
    return fail(copyError);
  }
  staging.closeFile();

  if (staging.written.hexDigest() != want) {
    staging.remove();
    return fail("ошибка проверки SHA-256 скачанного обновления");
  }
  // A file that does not run here (another processor family, cut short, not
  // a program, a build that cannot serve) must not replace the running agent:
  // it has to be a program for this machine (before it is run at all), print
  // its usage and pass its self-test.
  if (!checkProgramForThisMachine(staging.path) || !proveStagedProgram(staging.path)) {
    staging.remove();
    return fail(kDoesNotRunError);
  }
  // The program it replaces stays beside it, for the way back.
  if (auto kept = keepPrevious(program); !kept) {
    staging.remove();
    return fail(kept.error().wrap("нет прав/места для записи"));
  }
  if (::rename(staging.path.c_str(), program.c_str()) != 0) {
    int err = errno;
    staging.remove();
    return fail("rename " + staging.path + " " + program + ": " + errnoText(err));
  }
  if (auto trial = beginTrial(program); !trial) log::line("update trial marker: " + trial.error().text);
  return Outcome{true, kInstalledMessage, ""};
}

}  // namespace

Result<Offer> checkForUpdate() {
  const std::string asset = assetName();
  auto list = fetchVerifiedList(endpoints().mirrorBase() + "/router-bin/");
  if (!list) return fail(list.error());
  const std::string want = parseSHA256Sums(list->body, asset);
  if (want.size() != 64) return fail("хеш для " + asset + " не найден в SHA256SUMS");
  const ReleaseInfo release = parseReleaseInfo(list->body);
  Offer offer{kAgentVersion, release.version, false};
  auto program = targetPath();
  if (program && sameHash(sha256File(*program), want)) return offer;  // the very program on offer
  if (auto judged = judgeRelease(release)) {
    if (!*judged) return fail(judged->error());
    return offer;  // the same version
  }
  offer.available = true;
  return offer;
}

std::string assetName() { return std::string("kelvanor-router-linux-") + kArch; }

void setTargetOverride(std::string path) { targetOverride() = std::move(path); }

Result<std::string> targetPath() {
  if (!targetOverride().empty()) return targetOverride();
  return runningProgramPath();
}

Result<Outcome> performSafeOTA(Trigger trigger) {
  const bool signedUpdates = !endpoints().updatePublicKey.empty();
  if (!signedUpdates && trigger == Trigger::Nightly) return fail(kNightlyUnsignedError);
  std::lock_guard lock(updateMutex());
  std::string program = targetOverride();
  if (program.empty()) {
    auto running = runningProgramPath();
    if (!running) return fail(running.error());
    program = std::move(*running);
  }
  auto outcome = update(program);
  if (outcome && !signedUpdates) outcome->warning = kUnsignedWarning;
  return outcome;
}

}  // namespace kv::ota
