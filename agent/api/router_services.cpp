// Router services: metrics, diagnostics, the external IP check, self-update
// (manual and nightly), Wi-Fi settings and reboot.
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <thread>

#include "api/server.h"
#include "core/endpoints.h"
#include "core/fs_root.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "proxy/core_version.h"
#include "router/metrics.h"
#include "router/self_update.h"
#include "router/update_restart.h"
#include "router/wifi.h"

namespace kv::api {

namespace {

// How long a restart script may run before the agent stops waiting for it.
constexpr std::chrono::seconds kRestartScriptLimit{120};

// True once pid has ended within limit (it is reaped); the child is left
// running otherwise.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// After an installed update: the init script the agent was installed with
// restarts it (its stop ends this process, so it runs detached from it);
// without one, or when the script leaves this agent running, the program
// replaces itself with the new build. Runs on a thread that owns copies.
void restartAfterUpdate(const std::function<void(const std::string&)>& replace, const std::function<void(int)>& exitFn,
                        std::chrono::milliseconds grace) {
  if (const std::string script = ota::restartScript(); !script.empty()) {
    if (auto pid = ota::startDetached({script, "restart"}); pid) {
      if (endsWithin(*pid, kRestartScriptLimit)) std::this_thread::sleep_for(grace);
      log::line("restart through " + script + " left this agent running: it starts the new program itself");
    } else {
      log::line("restart through " + script + ": " + pid.error().text);
    }
  }
  if (auto program = ota::targetPath(); program) {
    replace(*program);  // returns only when the exec failed (or a test recorded it)
  } else {
    log::line("restart: " + program.error().text);
  }
  exitFn(0);
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void Server::handleMetrics(const Request& req, Response& res) {
  if (!requireMethod(req, res, "GET")) return;
  writeJSON(res, 200, toJSON(readSystemMetrics(mihomo.CoreType)));
}

void Server::handleDiagnostics(const Request&, Response& res) {
  Json logs = Json::array();
  for (auto& line : mihomo.RecentLogs(40)) logs.push_back(std::move(line));
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_);
  const CoreVersion version = coreVersionOf(mihomo.CoreType, mihomo.BinaryPath);
  Json summary{{"core", mihomo.CoreType == "singbox" ? "sing-box" : "mihomo"},
               {"core_version", coreVersionText(version)},
               {"platform", DetectPlatform()},
               {"uptime_s", uptime.count()},
               {"version", kAgentVersion}};
  Json reply{{"core_running", mihomo.IsRunning()},
             {"platform", DetectPlatform()},
             {"arch", kArch},
             {"logs", std::move(logs)},
             {"summary", std::move(summary)}};
  reply["core_version"] = coreVersionText(version);
  // Legacy features of the profile the core runs only behind a variable.
  Json switches = Json::array();
  for (const std::string& env : mihomo.coreEnv()) {
    if (env.starts_with("ENABLE_DEPRECATED_")) switches.push_back(env);
  }
  if (!switches.empty()) reply["core_deprecated_switches"] = std::move(switches);
  if (std::string warning = http::caMissingWarning(); !warning.empty()) reply["ca_warning"] = std::move(warning);
  writeJSON(res, 200, reply);
}

void Server::handleIPCheck(const Request&, Response& res) {
  http::Request r;
  r.url = "http://" + endpoints().ipCheckHost + "/json/?fields=status,country,city,isp,query";
  r.timeoutMs = 8000;
  r.maxBody = 8192;
  // Once the service's status line and headers are in, a failure while
  // reading the body only shortens it: whatever arrived is parsed.
  r.keepPartialBody = true;
  auto answer = http::perform(r);
  if (!answer) {
    return writeFailure(res, 502, "не удалось проверить внешний IP: " + answer.error().text, answer.error(),
                        Peer::IPCheck, hintContext());
  }
  auto doc = parseJSON(answer->body);
  if (!doc || !(doc->is_object() || doc->is_null())) return writeError(res, 502, "некорректный ответ ip-api");
  auto field = [&](const char* key) -> Json {
    if (doc->is_object()) {
      if (auto it = doc->find(key); it != doc->end()) return *it;
    }
    return nullptr;
  };
  writeJSON(res, 200,
            Json{{"ok", true},
                 {"ip", field("query")},
                 {"country", field("country")},
                 {"city", field("city")},
                 {"isp", field("isp")}});
}

void Server::handleOTAUpdate(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  auto outcome = ota::performSafeOTA();
  if (!outcome) return writeFailure(res, 502, outcome.error().text, outcome.error(), Peer::Mirror, hintContext());
  Json reply{{"ok", true}, {"updated", outcome->updated}, {"message", outcome->message}};
  if (!outcome->warning.empty()) reply["warning"] = outcome->warning;
  writeJSON(res, 200, reply);
  if (!outcome->updated) return;
  // The restart must not cut the reply short: it starts once the reply is
  // written, on a thread of its own that owns copies of what it needs.
  res.afterReply = [delay = restartDelay, exitFn = exitProcess, replace = replaceProcess, grace = restartGrace] {
    std::thread([delay, exitFn, replace, grace] {
      std::this_thread::sleep_for(delay);
      restartAfterUpdate(replace, exitFn, grace);
    }).detach();
  };
}

void Server::handleOTAAuto(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  auto obj = RequestObject::decode(req.body);
  if (!obj) return writeError(res, 400, "некорректный JSON");
  auto enabled = obj->getBool("enabled");
  if (!enabled) return writeError(res, 400, "некорректный JSON");
  const bool on = enabled->value_or(false);
  state.update([on](StateData& s) { s.AutoUpdateOS = on; });
  if (auto saved = saveState(); !saved) return writeError(res, 500, saved.error().text);
  writeJSON(res, 200, Json{{"ok", true}, {"auto_update_os", on}});
}

void Server::nightlyOTATick(std::chrono::system_clock::time_point now) {
  if (!state.Snapshot().AutoUpdateOS) return;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return;
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  if (local.tm_hour != 4 || otaLastRunDay_ == day) return;
  auto outcome = ota::performSafeOTA(ota::Trigger::Nightly);
  if (!outcome) {
    log::line("nightly OTA check warning: " + outcome.error().text);
    otaLastRunDay_ = day;
    return;
  }
  if (outcome->updated) {
    log::line("nightly OTA applied: " + outcome->message);
    restartAfterUpdate(replaceProcess, exitProcess, restartGrace);
    return;
  }
  otaLastRunDay_ = day;
}

void Server::handleWifi(const Request& req, Response& res) {
  if (req.method == "GET") return writeJSON(res, 200, toJSON(readOpenWrtWifi()));
  if (!requireMethod(req, res, "POST")) return;
  auto obj = RequestObject::decode(req.body);
  if (!obj) return writeError(res, 400, "некорректный JSON");
  auto ssidField = obj->getString("ssid");
  auto passwordField = obj->getString("password");
  if (!ssidField || !passwordField) return writeError(res, 400, "некорректный JSON");
  const std::string sentPassword = passwordField->value_or("");
  const std::string ssid(kv::trimSpace(ssidField->value_or("")));
  const std::string_view password = kv::trimSpace(sentPassword);
  if (ssid.size() < 2 || ssid.size() > 32) return writeError(res, 400, "имя Wi-Fi должно быть от 2 до 32 символов");
  if (!sentPassword.empty() && password.size() < 8) {
    return writeError(res, 400, "пароль Wi-Fi должен быть не короче 8 символов");
  }
  // uci stores a line break as is and the radio configuration built from it
  // is line-based, so control bytes would let a name or key add settings.
  if (hasControlByte(ssid)) return writeError(res, 400, "имя Wi-Fi содержит недопустимые символы");
  if (hasControlByte(password)) return writeError(res, 400, "пароль Wi-Fi содержит недопустимые символы");
  if (auto st = saveOpenWrtWifi(ssid, password); !st) {
    return writeError(res, 500, "ошибка применения Wi-Fi: " + st.error().text);
  }
  writeJSON(res, 200, Json{{"ok", true}, {"ssid", ssid}});
}

void Server::handleReboot(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  writeJSON(res, 200, Json{{"ok", true}});
  res.afterReply = [] { proc::runDetached({"reboot"}); };
}

}  // namespace kv::api
