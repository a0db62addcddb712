// A candidate profile proves itself before it replaces the one in place:
// the core program's own check (mihomo "-t", sing-box "check") runs on it,
// bounded in time, and a profile the core refuses is never installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/text.h"
#include "proxy/mihomo_manager.h"
#include "proxy/mihomo_manager_impl.h"
#include "subscription/core_paths.h"

namespace kv {

namespace {

constexpr size_t kReasonBytes = 300;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The line without terminal colour and cursor sequences (ESC [ ... final byte).
std::string withoutEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// mihomo logs through logrus: time="..." level=error msg="the reason".
std::string logfmtMessage(const std::string& line) {
  size_t at = line.find("msg=\"");
  if (at == std::string::npos) return line;
  std::string msg;
  for (size_t i = at + 5; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // Go quotes the text: "\n" and "\t" stand for the line break and the tab.
      const char c = line[++i];
      msg.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else if (line[i] == '"') {
      return msg;
    } else {
      msg.push_back(line[i]);
    }
  }
  return line;  // no closing quote: not logfmt after all
}

// At most n bytes, never cutting a UTF-8 sequence.
std::string cutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s + "…";
}

bool isCheckSummary(std::string_view line) {
  return line.starts_with("configuration file ") &&
         (line.ends_with(" test failed") || line.ends_with(" test is successful"));
}

// mihomo fetches the geodata its GEOIP, GEOSITE and IP-ASN rules (and its DNS
// filters) need while it reads the profile, its -t check included; where the
// download fails (a blocked or slow mirror) it refuses the profile with
// "can't download GeoSite.dat: ...". That says nothing of the profile, and
// the core started on it tries the download again.
bool failedGeodataDownload(const std::string& lowerOutput) {
  for (const char* what :
       {"can't download geosite.dat", "can't download geoip.dat", "can't download mmdb", "can't download asn"}) {
    if (lowerOutput.find(what) != std::string::npos) return true;
  }
  return false;
}

bool readsAsError(std::string_view line) {
  const std::string lower = lowerASCII(line);
  for (const char* word : {"fatal", "error", "panic"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string coreReason(std::string_view output) {
  std::string last, lastError;
  logWriter{[&](std::string_view raw) {
    std::string line(trimSpace(withoutEscapes(raw)));
    if (line.empty() || isCheckSummary(line)) return;
    if (readsAsError(line)) lastError = line;
    last = std::move(line);
  }}.Write(output);
  const std::string& pick = lastError.empty() ? last : lastError;
  if (pick.empty()) return "";
  return cutUTF8(std::string(trimSpace(logfmtMessage(pick))), kReasonBytes);
}

CheckVerdict judgeCheck(const proc::BoundedRun& run) {
  using Kind = CheckVerdict::Kind;
  const std::string ended = run.status ? "" : run.status.error().text;
  if (!run.started) return {Kind::NotChecked, "the check could not run: " + ended};
  if (run.timedOut) return {Kind::NotChecked, "the check " + ended};
  if (run.status) return {Kind::Passed, ""};
  // Go's flag package and cobra on an option or command they do not know.
  const std::string output = lowerASCII(run.output);
  for (const char* unknown :
       {"flag provided but not defined", "unknown command", "unknown flag", "unknown shorthand flag"}) {
    if (output.find(unknown) != std::string::npos) return {Kind::NotChecked, "the core program has no profile check"};
  }
  // Killed from outside (out of memory, say): that says nothing of the profile.
  if (ended.starts_with("signal: ")) return {Kind::NotChecked, "the check ended by " + ended};
  std::string reason = coreReason(run.output);
  if (failedGeodataDownload(output)) return {Kind::NotChecked, "the check could not download geodata: " + reason};
  return {Kind::Refused, reason.empty() ? ended : reason};
}

CheckVerdict MihomoManager::CheckProfileFile(const std::string& path) {
  using Kind = CheckVerdict::Kind;
  CheckVerdict verdict;
  struct stat st {};
  if (::stat(BinaryPath.c_str(), &st) != 0) {
    verdict = {Kind::NotChecked, "no core program at " + BinaryPath};
  } else if (auto made = makeDirs(joinPath(CoreHome, std::string(kCoreFilesDir))); !made) {
    verdict = {Kind::NotChecked, "no core home: " + made.error().text};
  } else {
    auto run = proc::runCombinedWithin(checkArgs(path), coreEnv(path), checkLimit);
    (void)logWriter{[this](std::string_view line) { appendLog(line); }}.Write(run.output);
    verdict = judgeCheck(run);
  }
  if (verdict.kind == Kind::Refused) appendLog("mihomo refused the new profile: " + verdict.detail);
  if (verdict.kind == Kind::NotChecked) appendLog("new profile not checked: " + verdict.detail);
  return verdict;
}

Result<ProfileInstall> MihomoManager::InstallProfile(std::string_view profile, bool keepIfUnchanged) {
  std::lock_guard lock(impl_->writeMu);
  if (auto st = makeDirs(WorkDir); !st) return fail(st.error());
  auto old = readFile(ConfigPath);
  if (keepIfUnchanged && old && *old == profile) return ProfileInstall{.unchanged = true, .refused = std::nullopt};
  // The patch keeps every path in the core's files folder; a candidate that
  // names another would be refused at the start anyway, so it never
  // replaces a profile that starts.
  if (auto st = checkCoreProfilePaths(CoreType, profile, CoreHome); !st) {
    appendLog("mihomo refused the new profile: " + st.error().text);
    return ProfileInstall{.unchanged = false, .refused = st.error().text};
  }

  // Staged beside the profile: renamed into place once it passed, so a
  // checked profile costs no second write of the flash.
  const std::string staged = ConfigPath + ".new";
  if (auto st = writeFileAtomic(staged, profile); !st) return fail(st.error());
  if (auto verdict = CheckProfileFile(staged); verdict.kind == CheckVerdict::Kind::Refused) {
    ::unlink(staged.c_str());
    return ProfileInstall{.unchanged = false, .refused = verdict.detail};
  }
  if (old && !old->empty()) {
    // Replaced whole like the profile, so a full flash never leaves a cut
    // backup; a lost backup does not stop the write.
    (void)writeFileAtomic(ConfigPath + ".bak", *old);
  }
  if (::rename(staged.c_str(), ConfigPath.c_str()) != 0) {
    Error e("rename " + staged + " " + ConfigPath + ": " + errnoText(errno));
    ::unlink(staged.c_str());
    return fail(std::move(e));
  }
  ++impl_->installed;
  return ProfileInstall{};
}

}  // namespace kv
