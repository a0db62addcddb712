// Activation and subscription refresh: turning a pairing code or a link into
// a written core profile and a (re)started core.
#include <ctime>

#include "api/refresh_schedule.h"
#include "api/server.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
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

}  // namespace

// Downloads and patches the subscription for the configured core kind. On
// failure the error carries the reply status for activation (502 download,
// 500 sing-box patch).
struct BuiltProfile {
  std::string profile;
  std::string sourceURL;
};
struct BuildFailure {
  int status;
  std::string activationText;  // prefixed for the activation reply
  Error cause;                 // unprefixed, as refresh records it
};

static std::expected<BuiltProfile, BuildFailure> buildProfile(const MihomoManager& mihomo, const StateData& snap,
                                                              const std::string& primary, const std::string& fallback,
                                                              const std::string& mode) {
  if (mihomo.CoreType == "singbox") {
    auto fetched = FetchSubscriptionSingbox(primary, fallback);
    if (!fetched) {
      return std::unexpected(
          BuildFailure{502, "не удалось скачать sing-box подписку: " + fetched.error().text, fetched.error()});
    }
    auto patched = PatchSingboxJSON(fetched->body, mihomo.ControllerAddr, snap.MihomoSecret, mode, mihomo.WorkDir);
    if (!patched) {
      return std::unexpected(BuildFailure{500, "ошибка патча sing-box: " + patched.error().text, patched.error()});
    }
    return BuiltProfile{std::move(*patched), fetched->sourceURL};
  }
  auto fetched = FetchSubscriptionYAML(primary, fallback);
  if (!fetched) {
    return std::unexpected(BuildFailure{502, "не удалось скачать подписку: " + fetched.error().text, fetched.error()});
  }
  MihomoExtras extras{snap.AdBlock, snap.DevicePolicies, snap.CustomRules};
  return BuiltProfile{PatchMihomoYAML(fetched->body, mihomo.ControllerAddr, snap.MihomoSecret, mode, &extras),
                      fetched->sourceURL};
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
      writeError(res, 400, paired.error().text);
      return;
    }
    link = paired->SubURL;
    label = paired->AccountLabel;
  }

  auto urls = NormalizeRouterSubURL(link);
  if (!urls) {
    writeError(res, 400, urls.error().text);
    return;
  }
  RouterMode mode{body->mode};
  if (!mode.Valid()) mode.value = "smart";

  StateData snap = state.Snapshot();
  auto built = buildProfile(mihomo, snap, urls->primary, urls->fallback, mode.value);
  if (!built) {
    writeError(res, built.error().status, built.error().activationText);
    return;
  }
  if (auto st = mihomo.WriteConfigAtomic(built->profile); !st) {
    writeError(res, 500, "ошибка записи конфига: " + st.error().text);
    return;
  }

  std::string now = utcTimestamp();
  state.update([&](StateData& s) {
    s.SubURL = urls->primary;
    s.FallbackSubURL = urls->fallback;
    s.Mode = mode;
    s.Enabled = true;
    s.AccountLabel = label;
    s.SubUpdatedAt = now;
    s.LastError.clear();
  });
  // The core starts on the new settings even when they could not be saved;
  // the reply then says so. A second save writes the whole record again.
  Status saved = saveState();

  Status started = mihomo.Start();
  if (!started) {
    state.update([&](StateData& s) { s.LastError = started.error().text; });
    saved = saveState();
  }
  if (!saved) return writeError(res, 500, saved.error().text);

  writeJSON(
      res, 200,
      Json{{"ok", true}, {"source_url", built->sourceURL}, {"mode", mode.value}, {"warning", errString(started)}});
}

Status Server::refreshSubscription() {
  StateData snap = state.Snapshot();
  if (snap.SubURL.empty()) return fail(notExistError());

  auto built = buildProfile(mihomo, snap, snap.SubURL, snap.FallbackSubURL, snap.Mode.value);
  if (!built) {
    state.update([&](StateData& s) { s.LastError = "обновление подписки: " + built.error().cause.text; });
    (void)saveState();  // logged when it fails; the download's error is the result
    return fail(built.error().cause);
  }
  if (auto st = mihomo.WriteConfigAtomic(built->profile); !st) return st;

  std::string now = utcTimestamp();
  state.update([&](StateData& s) {
    s.SubUpdatedAt = now;
    s.LastError.clear();
  });
  const Status saved = saveState();

  if (snap.Enabled) {
    if (auto started = mihomo.Start(); !started) return started;
  }
  return saved;
}

void Server::handleSubUpdate(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  if (auto st = refreshSubscription(); !st) {
    writeError(res, st.error().kind == ErrorKind::SaveFailed ? 500 : 502, st.error().text);
    return;
  }
  writeJSON(res, 200, Json{{"ok", true}, {"sub_updated_at", state.Snapshot().SubUpdatedAt}});
}

Status Server::reapplyCurrentConfig() {
  if (state.Snapshot().SubURL.empty()) return {};
  return refreshSubscription();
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
