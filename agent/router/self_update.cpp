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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The first bytes of an ELF file that say which machine runs it.
struct ElfMachine {
  unsigned char elfClass = 0;   // 1: 32-bit, 2: 64-bit
  unsigned char byteOrder = 0;  // 1: little-endian, 2: big-endian
  uint16_t machine = 0;
  bool operator==(const ElfMachine&) const = default;
};

// An executable or position-independent ELF program's machine, or nothing.
std::optional<ElfMachine> readElfMachine(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  unsigned char h[20];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  ElfMachine m{h[4], h[5], 0};
  if ((m.elfClass != 1 && m.elfClass != 2) || (m.byteOrder != 1 && m.byteOrder != 2)) return std::nullopt;
  auto half = [&](size_t at) {
    return static_cast<uint16_t>(m.byteOrder == 1 ? h[at] | (h[at + 1] << 8) : (h[at] << 8) | h[at + 1]);
  };
  const uint16_t type = half(16);
  if (type != 2 && type != 3) return std::nullopt;  // ET_EXEC, ET_DYN
  m.machine = half(18);
  return m;
}

// This program's own machine: its file's header, else the compile target.
ElfMachine ownMachine() {
  static const ElfMachine own = [] {
    if (auto m = readElfMachine("/proc/self/exe")) return *m;
    ElfMachine c;
    c.elfClass = sizeof(void*) == 8 ? 2 : 1;
    c.byteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
    c.machine = 62;
#elif defined(__aarch64__)
    c.machine = 183;
#elif defined(__arm__)
    c.machine = 40;
#elif defined(__mips__)
    c.machine = 8;
#elif defined(__riscv)
    c.machine = 243;
#elif defined(__i386__)
    c.machine = 3;
#endif
    return c;
  }();
  return own;
}

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970, or -1.
long long parseUTC(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return -1;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  t.tm_hour = num(11, 2);
  t.tm_min = num(14, 2);
  t.tm_sec = num(17, 2);
  if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 ||
      t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60) {
    return -1;
  }
  return static_cast<long long>(::timegm(&t));
}

// The list's release against this program: newer goes on (nullopt), the
// same version is up to date, anything else is refused.
std::optional<Result<Outcome>> judgeRelease(const ReleaseInfo& release) {
  auto order = compareVersions(release.version, kAgentVersion);
  if (!order || release.date < 0) return fail(kNoReleaseError);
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

Result<Outcome> update(const std::string& program) {
  const std::string asset = assetName();
  const std::string base = endpoints().mirrorBase() + "/router-bin/";

  http::Request listReq;
  listReq.url = base + "SHA256SUMS";
  listReq.timeoutMs = kTimeoutMs;
  listReq.maxBody = kListCap;
  listReq.keepPartialBody = true;  // once the headers are in, a read error only shortens the list
  auto list = http::perform(listReq);
  if (!list || list->status != 200) return fail("не удалось получить SHA256SUMS с зеркала");
  if (const std::string& key = endpoints().updatePublicKey; !key.empty()) {
    if (!signatureHolds(key, base, list->body)) return fail(kUnsignedError);
  }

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
    return fail("не удалось скачать обновление с зеркала");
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

std::string assetName() { return std::string("kelvanor-router-linux-") + kArch; }

Result<std::string> sha256File(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  crypto::Sha256 digest;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    digest.update(buf, static_cast<size_t>(n));
  }
  return digest.hexDigest();
}

std::string parseSHA256Sums(std::string_view list, std::string_view name) {
  for (std::string_view line : text::splitLines(list)) {
    auto f = text::splitFields(line);
    if (f.size() < 2) continue;
    std::string_view file = f[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return text::toLowerASCII(f[0]);
  }
  return "";
}

ReleaseInfo parseReleaseInfo(std::string_view list) {
  ReleaseInfo r;
  bool version = false, date = false;
  for (std::string_view line : text::splitLines(list)) {
    auto f = text::splitFields(line);
    if (f.size() != 3 || f[0] != "#") continue;
    if (f[1] == "version" && !version) {
      version = true;
      r.version = std::string(f[2]);
    } else if (f[1] == "date" && !date) {
      date = true;
      r.date = parseUTC(f[2]);
    }
  }
  return r;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] >= '0' && v[i] <= '9') continue;
      if ((i < v.size() && v[i] != '.') || i == start) return std::nullopt;
      std::string_view p = v.substr(start, i - start);
      while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
      out.push_back(p);
      start = i + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    std::string_view x = i < pa->size() ? (*pa)[i] : "0", y = i < pb->size() ? (*pb)[i] : "0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Status checkProgramForThisMachine(const std::string& path) {
  auto m = readElfMachine(path);
  if (!m || !(*m == ownMachine())) return fail(kDoesNotRunError);
  return {};
}

Result<std::string> runningProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  std::string link(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (link.ends_with(deleted)) link.resize(link.size() - deleted.size());
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return fail(pathError("lstat", link, errno));
  return std::string(resolved);
}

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
