// Self-update from the provider's mirror, checked purely by content: when the
// SHA-256 listed for this build's asset differs from the running program
// file's, the asset is streamed to an ".ota" sibling, verified and renamed
// over the program. The running file is never opened for writing.
#pragma once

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
// The verified download does not run with "-h" on this router.
inline constexpr const char* kDoesNotRunError = "обновление не запускается на этом роутере";

// "kelvanor-router-linux-" + the build's architecture.
std::string assetName();

// 64 lower-case hex digits of the file's SHA-256, streamed; open and read
// errors as the system words them ("open PATH: reason").
Result<std::string> sha256File(const std::string& path);

// The lower-cased hash that a checksum list gives for name (an optional "*"
// before the name is dropped; the first match wins), or "" when none.
std::string parseSHA256Sums(std::string_view list, std::string_view name);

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
};

// One update attempt against endpoints().mirrorBase(). Attempts never
// overlap: a second caller waits for the first and then checks afresh, so
// after an install it finds the program up to date. On failure the staging
// file is gone (unless its deletion itself fails). With an update key
// (endpoints().updatePublicKey) the list must carry a valid signature before
// anything is downloaded; a verified download must print its usage ("-h",
// exit status 0, within 10 seconds) and pass its self-test ("-self-test" with
// this agent's own options, within 30 seconds) before it replaces the
// program. The replaced program stays as ".prev" and the new one starts on
// trial (router/update_trial.h).
Result<Outcome> performSafeOTA();

}  // namespace kv::ota
