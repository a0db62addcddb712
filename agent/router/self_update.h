// Self-update from the provider's mirror, checked purely by content: when the
// SHA-256 listed for this build's asset differs from the running program
// file's, the asset is streamed to an ".ota" sibling, verified and renamed
// over the program. The running file is never opened for writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kv::ota {

inline constexpr const char* kUpToDateMessage = "Установлена самая свежая версия KELVANOR OS";
inline constexpr const char* kInstalledMessage =
    "Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...";
// A build with an update key compiled in: SHA256SUMS.sig is missing or does
// not verify.
inline constexpr const char* kUnsignedError = "подпись обновления не подтверждена";
// The verified download is no program for this machine, or does not run
// with "-h" on this router.
inline constexpr const char* kDoesNotRunError = "обновление не запускается на этом роутере";
// The list's release is older than the running program.
inline constexpr const char* kOlderError = "обновление старее установленной версии";
// The list is dated before the running program was built (a replayed list).
inline constexpr const char* kListOlderError = "список обновления выпущен раньше установленной программы";
// The list lacks its "# version" or "# date" line, or one is malformed.
inline constexpr const char* kNoReleaseError = "в SHA256SUMS нет версии или даты выпуска";
// The list lacks its "# expires" line, or it is malformed.
inline constexpr const char* kNoExpiryError = "в SHA256SUMS нет срока действия списка";
// The list's "# expires" day is over (a stale mirror, or a list served
// again to hold back newer releases).
inline constexpr const char* kListExpiredError =
    "срок действия списка обновления истёк: установленная программа остаётся, зеркалу нужен свежий подписанный "
    "список";
// A program built without an update key installs nothing on its own.
inline constexpr const char* kNightlyUnsignedError =
    "ночное обновление выключено: программа собрана без ключа подписи обновлений";
// The reply's warning of a manual update by such a program.
inline constexpr const char* kUnsignedWarning =
    "программа собрана без ключа подписи: подлинность обновления не проверяется";

// "kelvanor-router-linux-" + the build's architecture.
std::string assetName();

// 64 lower-case hex digits of the file's SHA-256, streamed; open and read
// errors as the system words them ("open PATH: reason").
Result<std::string> sha256File(const std::string& path);

// The lower-cased hash that a checksum list gives for name (an optional "*"
// before the name is dropped; the first match wins), or "" when none.
std::string parseSHA256Sums(std::string_view list, std::string_view name);

// The release a list describes: its "# version X.Y.Z",
// "# date YYYY-MM-DDTHH:MM:SSZ" and "# expires YYYY-MM-DD" lines (comments to
// the checksum tool). The list is valid through its expiry day (UTC).
struct ReleaseInfo {
  std::string version;     // "" when missing
  long long date = -1;     // seconds since 1970, UTC; -1 when missing or malformed
  long long expires = -1;  // the end of the expiry day (its next midnight, UTC); -1 when missing or malformed
};
ReleaseInfo parseReleaseInfo(std::string_view list);

// Compares dotted versions numerically part by part ("2.10.0" > "2.9.1",
// a missing part counts as 0): -1, 0 or 1; nullopt when either is not digits
// separated by single dots.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Whether the file is an ELF program for the machine this program runs on:
// the same class, byte order and machine as the running program (read from
// /proc/self/exe, else the compile target), an executable or position-
// independent program. Else kDoesNotRunError. Checked before any run of a
// staged file.
Status checkProgramForThisMachine(const std::string& path);

// The running program file as a resolved path ("/proc/self/exe"; a
// " (deleted)" mark left by an earlier replacement is dropped).
Result<std::string> runningProgramPath();

// Test seam: the file the update replaces instead of the running program
// ("" restores the default). Set before any update runs.
void setTargetOverride(std::string path);
// The file the update replaces: the override, else the running program.
Result<std::string> targetPath();

struct Outcome {
  bool updated = false;
  std::string message;
  std::string warning;  // kUnsignedWarning for a manual update without an update key
};

enum class Trigger { Manual, Nightly };

// One update attempt against endpoints().mirrorBase(). Attempts never
// overlap: a second caller waits for the first and then checks afresh, so
// after an install it finds the program up to date. On failure the staging
// file is gone (unless its deletion itself fails). With an update key
// (endpoints().updatePublicKey) the list must carry a valid signature before
// anything is downloaded. The list must name a release newer than this
// program (the same version is up to date), be dated no earlier than its
// build and be within its expiry day. A verified download must be a program for this machine, print its
// usage ("-h", exit status 0, within 10 seconds) and pass its self-test
// ("-self-test" with this agent's own options, within 30 seconds) before it
// replaces the program. The replaced program stays as ".prev" and the new
// one starts on trial (router/update_trial.h). Without an update key a
// nightly attempt is refused before the mirror is asked, and a manual one
// carries kUnsignedWarning.
Result<Outcome> performSafeOTA(Trigger trigger = Trigger::Manual);

// What the mirror offers, judged as an install judges it (the list's
// signature, the hash of this build's asset against the program in place,
// the release's version and date) without downloading the program.
struct Offer {
  std::string current;  // this program's version
  std::string version;  // the list's release ("" when it names none)
  bool available = false;
};
Result<Offer> checkForUpdate();

}  // namespace kv::ota
