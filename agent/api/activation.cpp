// Activation and subscription refresh: turning a pairing code or a link into
// a written core profile and a (re)started core.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "api/error_hints.h"
#include "api/refresh_schedule.h"
#include "api/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "proxy/core_version.h"
#include "subscription/mihomo_profile.h"
#include "subscription/pairing.h"
#include "subscription/singbox_profile.h"

namespace kv::api {

namespace {

// Now in UTC, RFC 3339 with seconds: 2026-12-15T04:00:00Z.
std::string utcTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

constexpr size_t kMaxSubURL = 4096;

struct ActivateRequest {
  std::string code;
  std::string subURL;
  std::string mode;
};

Result<ActivateRequest> decodeActivate(const std::string& body) {
  auto obj = RequestObject::decode(body);
  if (!obj) return fail(obj.error());
  ActivateRequest r;
  for (auto [key, field] : {std::pair{"code", &r.code}, {"sub_url", &r.subURL}, {"mode", &r.mode}}) {
    auto v = obj->getString(key);
    if (!v) return fail(v.error());
    if (*v) *field = **v;
  }
  return r;
}

// The user's texts of a new profile that did not prove itself: refused by
// the core's check, or failed after its start (and whether the previous
// profile is back).
std::string refusedProfileText(const std::string& reason) { return "новая конфигурация отклонена ядром: " + reason; }

std::string failedProfileText(const NewProfileFailure& failure) {
  std::string why = failure.noAnswer ? "контроллер ядра не ответил вовремя" : failure.reason;
  if (!failure.restored) return "новая конфигурация не запустилась: " + why;
  std::string text = "новая конфигурация не запустилась, возвращена прежняя: " + why;
  if (!failure.restart) text += " (прежняя тоже не запустилась: " + failure.restart.error().text + ")";
  return text;
}

}  // namespace

// Downloads and patches the subscription for the configured core kind. On
// failure the error carries the reply status for activation (502 download or
// a mihomo profile refused, 500 sing-box patch).
struct BuiltProfile {
  std::string profile;
  std::string sourceURL;
  std::optional<SubInfo> subInfo;
  // Patched from the kept download, as the provider could not be reached:
  // why the download failed.
  std::optional<Error> downloadFailed;
};
struct BuildFailure {
  int status;
  std::string activationText;  // prefixed for the activation reply
  Error cause;                 // unprefixed, as refresh records it
};

// Where the last download is kept, as the provider sent it: beside the state.
static std::string keptDownloadPath(const State& state, const MihomoManager& mihomo) {
  return joinPath(dirName(state.path()), mihomo.CoreType == "singbox" ? "last-download.json" : "last-download.yaml");
}

// A fresh download is kept (replacing the previous one atomically); when the
// download fails and useKept is set, the kept one is patched instead.
static std::expected<BuiltProfile, BuildFailure> buildProfile(const MihomoManager& mihomo, const StateData& snap,
                                                              const std::string& primary, const std::string& fallback,
                                                              const std::string& mode, const std::string& keptPath,
                                                              bool useKept) {
  const bool singbox = mihomo.CoreType == "singbox";
  // sing-box: the forms the installed release reads; an unreadable version
  // is taken for the newest known, one too old refuses before any download.
  const SingboxDialect* dialect = nullptr;
  if (singbox) {
    auto found = singboxDialectOf(coreVersionOf(mihomo.CoreType, mihomo.BinaryPath));
    if (!found) return std::unexpected(BuildFailure{500, found.error().text, found.error()});
    dialect = *found;
  }
  auto fetched = singbox ? FetchSubscriptionSingbox(primary, fallback) : FetchSubscriptionYAML(primary, fallback);
  std::optional<Error> downloadFailed;
  if (fetched) {
    // The same bytes as kept already cost the flash nothing.
    if (auto current = readFile(keptPath); !current || *current != fetched->body) {
      Status kept = makeDirs(dirName(keptPath));
      if (kept) kept = writeFileAtomic(keptPath, fetched->body);
      if (!kept) {
        log::line("keep the downloaded subscription: " + kept.error().text);
      }
    }
  } else if (auto kept = useKept ? readFile(keptPath) : Result<std::string>(fail(notExistError())); kept) {
    downloadFailed = fetched.error();
    log::line("subscription download failed, the kept download is patched: " + fetched.error().text);
    fetched = FetchedProfile{std::move(*kept), "", std::nullopt};
  } else {
    const std::string prefix = singbox ? "не удалось скачать sing-box подписку: " : "не удалось скачать подписку: ";
    return std::unexpected(BuildFailure{502, prefix + fetched.error().text, fetched.error()});
  }
  if (singbox) {
    auto patched =
        PatchSingboxJSON(fetched->body, mihomo.ControllerAddr, snap.MihomoSecret, mode, mihomo.CoreHome, *dialect);
    if (!patched) {
      return std::unexpected(BuildFailure{500, "ошибка патча sing-box: " + patched.error().text, patched.error()});
    }
    return BuiltProfile{std::move(*patched), fetched->sourceURL, fetched->subInfo, downloadFailed};
  }
  MihomoExtras extras{snap.AdBlock, snap.DevicePolicies, snap.CustomRules};
  auto patched = PatchMihomoYAML(fetched->body, mihomo.ControllerAddr, snap.MihomoSecret, mode, &extras);
  if (!patched) {
    return std::unexpected(BuildFailure{502, "конфиг подписки отклонён: " + patched.error().text, patched.error()});
  }
  return BuiltProfile{std::move(*patched), fetched->sourceURL, fetched->subInfo, downloadFailed};
}

void Server::handleActivate(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  auto body = decodeActivate(req.body);
  if (!body) {
    writeError(res, 400, "некорректный JSON");
    return;
  }

  std::string link = std::string(trimSpace(body->subURL));
  std::string label;
  if (link.empty() && !trimSpace(body->code).empty()) {
    auto paired = ExchangePairCode(body->code);
    if (!paired) {
      writeFailure(res, 400, paired.error().text, paired.error(), Peer::Pairing, hintContext());
      return;
    }
    link = paired->SubURL;
    label = paired->AccountLabel;
  }

  // The link is kept in state.json and asked for at every refresh: one from
  // a device or a provider's answer is bounded (real ones are a few hundred
  // characters).
  if (link.size() > kMaxSubURL) {
    writeError(res, 400, "слишком длинная ссылка подписки: не больше " + std::to_string(kMaxSubURL) + " символов");
    return;
  }
  auto urls = NormalizeRouterSubURL(link);
  if (!urls) {
    writeError(res, 400, urls.error().text);
    return;
  }
  RouterMode mode{body->mode};
  if (!mode.Valid()) mode.value = "smart";

  StateData snap = state.Snapshot();
  auto built =
      buildProfile(mihomo, snap, urls->primary, urls->fallback, mode.value, keptDownloadPath(state, mihomo), false);
  if (!built) {
    writeFailure(res, built.error().status, built.error().activationText, built.error().cause, Peer::Subscription,
                 hintContext());
    return;
  }
  auto installed = mihomo.InstallProfile(built->profile, false);
  if (!installed) {
    writeError(res, 500, "ошибка записи конфига: " + installed.error().text);
    return;
  }
  // A fresh download, put in place or refused by the core as a refresh would be.
  lastRefreshOK_ = !installed->refused;

  std::string now = utcTimestamp();
  state.update([&](StateData& s) {
    s.SubURL = urls->primary;
    s.FallbackSubURL = urls->fallback;
    s.Mode = mode;
    s.Enabled = true;
    s.AccountLabel = label;
    s.SubUpdatedAt = now;
    s.SubInfo = built->subInfo;
    s.LastError.clear();
  });
  // The core starts on the new settings even when they could not be saved;
  // the reply then says so. A second save writes the whole record again.
  Status saved = saveState();

  // The warning: the core's refusal of the new profile (the profile in
  // place, if any, keeps running), a failed start, or the new profile's
  // failure found before this reply (its handler has recorded it already).
  std::string warning;
  bool record = true;
  if (installed->refused) {
    warning = refusedProfileText(*installed->refused);
    if (pathExists(mihomo.ConfigPath)) {
      if (auto st = mihomo.EnsureRunning(); !st) warning += "; " + st.error().text;
    }
  } else if (NewProfileStart started = mihomo.StartOnNewProfile(); !started.started) {
    warning = started.started.error().text;
    noteLastError(warning, started.started.error(), Peer::Core);
  } else if (started.failure) {
    warning = failedProfileText(*started.failure);
    record = false;
  } else if (mihomo.IsRunning()) {
    // What the core's first answer brings about anyway (followSavedMode),
    // here before the reply, so the reply tells whether the mode took.
    if (auto st = mihomo.ApplyMode(mode); !st) {
      warning = st.error().text;
      noteLastError(warning, st.error(), Peer::Core);
    }
  }
  if (record && !warning.empty()) {
    state.update([&](StateData& s) { s.LastError = warning; });
    saved = saveState();
  }
  if (!saved) return writeError(res, 500, saved.error().text);

  writeJSON(res, 200, Json{{"ok", true}, {"source_url", built->sourceURL}, {"mode", mode.value}, {"warning", warning}});
}

Status Server::refreshSubscription(bool* unchanged, std::string* keptWarning) {
  StateData snap = state.Snapshot();
  if (snap.SubURL.empty()) return fail(notExistError());

  auto built = buildProfile(mihomo, snap, snap.SubURL, snap.FallbackSubURL, snap.Mode.value,
                            keptDownloadPath(state, mihomo), keptWarning != nullptr);
  if (!built) {
    lastRefreshOK_ = false;
    const std::string text = "обновление подписки: " + built.error().cause.text;
    noteLastError(text, built.error().cause, Peer::Subscription);
    state.update([&](StateData& s) { s.LastError = text; });
    (void)saveState();  // logged when it fails; the download's error is the result
    return fail(built.error().cause);
  }
  const bool fresh = !built->downloadFailed;
  // A profile byte-identical to the one in place is neither written nor
  // restarted: the flash and the home's connections are spared.
  auto installed = mihomo.InstallProfile(built->profile, true);
  if (!installed || installed->refused) lastRefreshOK_ = false;
  if (!installed) return fail(installed.error());
  if (installed->refused) {
    std::string text = refusedProfileText(*installed->refused);
    state.update([&](StateData& s) { s.LastError = text; });
    (void)saveState();  // logged when it fails
    return fail(text);
  }
  if (unchanged != nullptr) *unchanged = installed->unchanged;
  if (installed->unchanged) log::line("subscription refresh: profile unchanged");

  if (fresh) {
    lastRefreshOK_ = true;
    std::string now = utcTimestamp();
    state.update([&](StateData& s) {
      s.SubUpdatedAt = now;
      s.SubInfo = built->subInfo;
      s.LastError.clear();
    });
  } else {
    // The change took effect; the subscription itself is as old as before.
    lastRefreshOK_ = false;
    const std::string text = "обновление подписки: " + built->downloadFailed->text;
    noteLastError(text, *built->downloadFailed, Peer::Subscription);
    state.update([&](StateData& s) { s.LastError = text; });
    *keptWarning = "не удалось обновить подписку (" + built->downloadFailed->text +
                   "): изменение применено к последней скачанной подписке";
  }
  const Status saved = saveState();

  if (!snap.Enabled) return saved;
  if (installed->unchanged) {
    if (auto st = mihomo.EnsureRunning(); !st) return st;
    return saved;
  }
  NewProfileStart started = mihomo.ApplyNewProfile();
  if (!started.started) return started.started;
  if (started.failure) return fail(failedProfileText(*started.failure));
  return saved;
}

void Server::forgetKeptDownload() {
  const std::string path = keptDownloadPath(state, mihomo);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log::line("remove " + path + ": " + errnoText(errno));
}

void Server::recordNewProfileFailure(const NewProfileFailure& failure) {
  const std::string text = failedProfileText(failure);
  state.update([&](StateData& s) { s.LastError = text; });
  (void)saveState();
}

void Server::handleSubUpdate(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  bool unchanged = false;
  if (auto st = refreshSubscription(&unchanged); !st) {
    writeFailure(res, st.error().kind == ErrorKind::SaveFailed ? 500 : 502, st.error().text, st.error(),
                 Peer::Subscription, hintContext());
    return;
  }
  writeJSON(res, 200, Json{{"ok", true}, {"sub_updated_at", state.Snapshot().SubUpdatedAt}, {"unchanged", unchanged}});
}

Server::Reapplied Server::reapplyCurrentConfig() {
  if (state.Snapshot().SubURL.empty()) return {};  // nothing to rebuild: no wait either
  // Changes close together are applied once: each would rewrite the
  // profile and reload (or restart) the core.
  return reapplyBatch_.run();
}

Server::Reapplied Server::reapplyNow() {
  if (state.Snapshot().SubURL.empty()) return {};
  Reapplied r;
  r.status = refreshSubscription(nullptr, &r.warning);
  return r;
}

bool Server::autoRefreshTick() {
  if (state.Snapshot().SubURL.empty()) return true;
  auto st = refreshSubscription();
  if (st) return true;
  // Before NTP has answered, every certificate looks invalid: the log says
  // what to look at instead of a certificate error.
  const bool clockUnset = st.error().kind == ErrorKind::TLS && clockBeforeBuild(clock());
  log::line("auto-refresh error: " + std::string(clockUnset ? "часы роутера не установлены: " : "") + st.error().text);
  return false;
}

}  // namespace kv::api
