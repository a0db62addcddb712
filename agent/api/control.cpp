// The panel's main controls: status, the VPN switch, the routing mode and
// the reset that unpairs the router.
#include "api/control.h"

#include "api/server.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/unicode.h"
#include "router/luci.h"

namespace kv::api {

// Upper-cases each name with toUpperUTF8 so the Cyrillic and Latin markers match whatever case the
// provider used, then returns the first proxy in group order holding any of the mode's markers.
// For example, with mode "game" and proxies "Auto NL" then "Игровой DE", the first upper-cases to
// "AUTO NL" and matches nothing, and the second becomes "ИГРОВОЙ DE", which holds "ИГРОВ", so
// "Игровой DE" is returned.
std::string pickProxyForMode(const RouterMode& mode, const std::vector<ProxyInfo>& proxies) {
  std::vector<std::string_view> needles;
  if (mode.value == "game") {
    needles = {"ИГРОВ", "GAME"};
  } else if (mode.value == "smart") {
    needles = {"АВТО", "AUTO"};
  } else if (mode.value == "whitelist") {
    needles = {"БЕЛЫЕ", "БС", "ЯНДЕКС"};
  } else {
    // Any other mode, global included, yields "", so the caller selects nothing.
    return "";
  }
  for (const auto& p : proxies) {
    std::string upper = toUpperUTF8(p.Name);
    for (auto needle : needles) {
      // Returns the name as the core listed it, not the upper-cased copy, since selection needs
      // the exact name.
      if (upper.find(needle) != std::string::npos) return p.Name;
    }
  }
  return "";
}

namespace {

// "exit status 1" / "signal: killed", as the supervisor records an ending, in words.
std::string endingText(const std::string& ending) {
  // "exit status " is 12 characters and "signal: " is 8, so only the tail is kept: "exit status 1"
  // becomes "завершилось с кодом 1" and "signal: killed" becomes "остановлено сигналом «killed»".
  // Any other ending passes through unchanged.
  if (ending.starts_with("exit status ")) return "завершилось с кодом " + ending.substr(12);
  if (ending.starts_with("signal: ")) return "остановлено сигналом «" + ending.substr(8) + "»";
  return ending;
}

}  // namespace

// A controller that answers wins over whatever phase the supervisor records. Otherwise the phase
// decides, and Starting is split by the recorded error, an earlier answer and the time since
// c.since.
CoreStateView coreStateOf(bool running, const CoreCondition& c, std::chrono::steady_clock::time_point now,
                          std::chrono::milliseconds answerWindow) {
  using Phase = CoreCondition::Phase;
  if (running) return {"running", 0, ""};
  switch (c.phase) {
    case Phase::Stopped:
      return {"stopped", 0, ""};
    case Phase::Starting:
      if (!c.error.empty()) return {"failed", 0, c.error};  // a stranger serves the controller port
      // The controller had answered once and is silent now, so this is a failure rather than a
      // slow start.
      if (c.answered) return {"failed", 0, "ядро запущено, но его контроллер не отвечает"};
      // Still inside the answer window after the start, silence is expected.
      if (now - c.since < answerWindow) return {"starting", 0, ""};
      // duration_cast truncates, so an answerWindow of 15000 ms reads "за 15 с" and one of 1500 ms
      // reads "за 1 с".
      return {"failed", 0,
              "контроллер ядра не ответил за " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answerWindow).count()) +
                  " с после запуска"};
    case Phase::Restarting: {
      // Rounded up: a retry due 2.3 s from now shows 3. A retry time already passed gives zero or
      // less, which is clamped to 0 below.
      const auto left = std::chrono::ceil<std::chrono::seconds>(c.retryAt - now).count();
      std::string reason = c.error;
      // With no recorded error the reason comes from the ending. With words "x" and ending "exit
      // status 1" it is "x (завершилось с кодом 1)". Without words it is "ядро завершилось с кодом
      // 1".
      if (reason.empty()) {
        const std::string ending = endingText(c.ending);
        reason = c.words.empty() ? "ядро " + ending : c.words + " (" + ending + ")";
      }
      return {"restarting", left > 0 ? left : 0, reason};
    }
    case Phase::Failed:
      return {"failed", 0, c.error};
  }
  // Reached only for a phase value outside the listed cases.
  return {"stopped", 0, ""};
}

// On a wrong method the deferred reply is finished here, since no status round is joined to finish
// it.
void Server::handleStatus(const Request& req, Response& res, const Later& later) {
  if (!requireMethod(req, res, "GET")) {
    later.finish();
    return;
  }
  // A burst of polls (many browsers, many tabs) costs the core one round
  // and the agent one reply, made when the round ends; the polls that join
  // it wait without a thread of their own.
  statusRound_.join(
      [&res, finish = later.finish](const Response* reply, const std::exception_ptr& failure) {
        // A null reply means the round failed. Its exception is rethrown so the catches turn it
        // into a 500. finish() runs after the try on every path, so each joined poll gets an
        // answer.
        try {
          if (reply == nullptr) std::rethrow_exception(failure);
          res = *reply;
        } catch (const std::exception& e) {
          res = Response();
          writeError(res, 500, e.what());
        } catch (...) {
          res = Response();
          writeError(res, 500, "internal error");
        }
        finish();
      },
      later.work);
}

// The active proxy falls back to the saved SelectedProxy when the core gave no group. The delay is
// that of the group member named by Now, and stays 0 if none matches.
void Server::writeStatus(Response& res, const CoreLook& look) const {
  const StateData snap = state.Snapshot();
  std::string active = snap.SelectedProxy;
  long long delay = 0;
  if (look.group) {
    active = look.group->Now;
    for (const auto& p : look.group->Proxies) {
      if (p.Name == look.group->Now) {
        delay = p.DelayMs;
        break;
      }
    }
  }
  const CoreStateView core = coreStateOf(look.running, mihomo.Condition(), mihomo.restartClock(), mihomo.answerWindow);
  const ErrorNote note = lastErrorNote(snap.LastError);
  Json reply{{"account_label", snap.AccountLabel},
             {"active_proxy", active},
             {"arch", kArch},
             {"auto_update_os", snap.AutoUpdateOS},
             {"core_reason", core.reason},
             {"core_retry_in", core.retryIn},
             {"core_running", look.running},
             {"core_state", core.state},
             {"delay_ms", delay},
             {"enabled", snap.Enabled},
             {"last_error", snap.LastError},
             {"last_error_detail", note.detail},
             {"last_error_hint", note.hint},
             {"last_refresh_ok", lastRefreshOK()},
             {"luci_port", detectLuciPort()},
             {"mode", snap.Mode.value},
             {"paired", !snap.SubURL.empty()},
             {"platform", DetectPlatform()},
             {"sub_updated_at", snap.SubUpdatedAt},
             {"version", kAgentVersion}};
  // Only the counters present are sent; absent ones are left out rather than sent as null.
  if (snap.SubInfo) {
    Json info = Json::object();
    for (auto [key, field] : {std::pair{"upload", &snap.SubInfo->upload},
                              {"download", &snap.SubInfo->download},
                              {"total", &snap.SubInfo->total},
                              {"expire", &snap.SubInfo->expire}}) {
      if (*field) info[key] = **field;
    }
    reply["sub_info"] = std::move(info);
  }
  // Without a CA bundle every pairing and refresh fails: the panel says why.
  if (std::string warning = http::caMissingWarning(); !warning.empty()) reply["ca_warning"] = std::move(warning);
  writeJSON(res, 200, reply);
}

// A body without "enabled" counts as false and stops the core. The switch is stored as asked even
// when Start or Stop failed, so the saved setting follows the user's choice.
void Server::handleToggle(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  auto obj = RequestObject::decode(req.body);
  Result<std::optional<bool>> enabled = obj ? obj->getBool("enabled") : Result<std::optional<bool>>(fail(obj.error()));
  if (!enabled) {
    writeError(res, 400, "некорректный JSON");
    return;
  }
  bool want = enabled->value_or(false);
  Status st = want ? mihomo.Start() : mihomo.Stop();
  if (!st) noteLastError(st.error().text, st.error(), Peer::Core);
  state.update([&](StateData& s) {
    s.Enabled = want;
    s.LastError = errString(st);
  });
  const Status saved = saveState();
  // A start or stop failure is reported before a failed save, so that save error then goes
  // unreported.
  if (!st) {
    writeFailure(res, 500, st.error().text, st.error(), Peer::Core, hintContext());
    return;
  }
  if (!saved) return writeError(res, 500, saved.error().text);
  writeJSON(res, 200, Json{{"enabled", want}, {"ok", true}});
}

// A body that fails to decode, or has no string "mode", leaves the default-built mode, which
// Valid() then judges.
void Server::handleMode(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  RouterMode mode;
  auto obj = RequestObject::decode(req.body);
  if (obj) {
    if (auto m = obj->getString("mode"); m && *m) mode.value = **m;
  }
  if (!mode.Valid()) {
    writeError(res, 400, "неизвестный режим");
    return;
  }
  state.update([&](StateData& s) { s.Mode = mode; });
  // The running core follows the mode held in memory even when the save
  // failed; the reply then says the setting is not saved.
  const Status saved = saveState();

  // Only a running core is told now. A stopped one gets the saved mode later through
  // followSavedMode.
  if (mihomo.IsRunning()) {
    if (auto st = mihomo.ApplyMode(mode); !st) {
      writeFailure(res, 502, st.error().text, st.error(), Peer::Core, hintContext());
      return;
    }
    // Picking the mode's proxy is best effort: a missing group or a refused selection leaves the
    // reply at 200.
    if (auto group = mihomo.GetMainProxies()) {
      std::string name = pickProxyForMode(mode, group->Proxies);
      if (!name.empty()) (void)mihomo.SelectProxy(group->Group, name);
    }
  }
  if (!saved) return writeError(res, 500, saved.error().text);
  writeJSON(res, 200, Json{{"mode", mode.value}, {"ok", true}});
}

// Pushes the saved mode to the core. On failure it logs, notes the error and records it as
// LastError.
void Server::followSavedMode() {
  const RouterMode mode = state.Snapshot().Mode;
  const Status st = mihomo.ApplyMode(mode);
  if (st) return;
  log::line("core mode: " + st.error().text);
  noteLastError(st.error().text, st.error(), Peer::Core);
  state.update([&](StateData& s) { s.LastError = st.error().text; });
  (void)saveState();  // logged when it fails
}

// The stop's result is ignored so the unpairing goes ahead even with a core that will not stop.
// Mode and the controller secret are kept; only the account's fields are cleared.
void Server::handleReset(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  (void)mihomo.Stop();
  state.update([](StateData& s) {
    s.SubURL.clear();
    s.FallbackSubURL.clear();
    s.SelectedGroup.clear();
    s.SelectedProxy.clear();
    s.AccountLabel.clear();
    s.LastError.clear();
    s.SubInfo.reset();
    s.Enabled = false;
  });
  const Status saved = saveState();
  // The kept download is the account's (its servers and keys): it goes with
  // the link, after the save, so its room on the flash never decides it.
  forgetKeptDownload();
  if (!saved) return writeError(res, 500, saved.error().text);
  writeJSON(res, 200, Json{{"ok", true}});
}

}  // namespace kv::api
