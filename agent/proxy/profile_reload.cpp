// A new profile applied without a restart where the core can take it in
// place, and the controller's traffic stream.
#include <unistd.h>

#include <climits>
#include <utility>

#include "core/http_client.h"
#include "core/json_util.h"
#include "core/log.h"
#include "proxy/mihomo_manager.h"
#include "proxy/mihomo_manager_impl.h"

namespace kv {

namespace {

// mihomo refuses a relative path; the core was started with the same
// working directory as this agent, so a relative profile path is resolved
// against it.
std::string absolutePath(const std::string& path) {
  if (path.starts_with("/")) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The "message" of a controller error answer, else the body as it came.
std::string answerMessage(const APIResponse& resp) {
  if (auto doc = parseJSON(resp.body); doc && doc->is_object()) {
    if (auto it = doc->find("message"); it != doc->end() && it->is_string()) return it->get<std::string>();
  }
  return resp.body;
}

}  // namespace

Status MihomoManager::ReloadInPlace() {
  std::lock_guard writing(impl_->writeMu);
  return reloadLocked(impl_->currentChild());
}

Status MihomoManager::reloadLocked(const std::shared_ptr<CoreChild>& child) {
  if (child) {
    std::lock_guard lock(child->m);
    child->applyFailure.reset();
    child->scanningApply = true;
  }
  Json body = Json::object();
  body["path"] = absolutePath(ConfigPath);
  auto resp = doAPI("PUT", "/configs?force=true", encodeJSON(body));
  std::optional<std::string> applyFailure;
  if (child) {
    // mihomo answers once its apply step is over; what failed in it is only
    // logged, and reaches us through the pipe a moment later.
    std::unique_lock lock(child->m);
    if (resp && (resp->status == 204 || resp->status == 200)) {
      child->cv.wait_for(lock, reloadLogWait, [&] { return child->applyFailure || child->outputClosed; });
    }
    child->scanningApply = false;
    applyFailure = std::exchange(child->applyFailure, std::nullopt);
  }
  if (!resp) return fail(resp.error());
  if (resp->status != 204 && resp->status != 200) {
    return fail("HTTP " + std::to_string(resp->status) + ": " + answerMessage(*resp));
  }
  if (applyFailure) return fail("the core logged: " + *applyFailure);
  if (!IsRunning()) return fail("контроллер ядра не ответил после перезагрузки конфигурации");
  return {};
}

bool MihomoManager::watchReloaded(const std::shared_ptr<CoreChild>& child) {
  auto probation = std::make_shared<Probation>();
  probation->direct = true;
  probation->reloaded = child;
  probation->answered = true;
  probation->startedAt = std::chrono::steady_clock::now();
  std::shared_ptr<Probation> earlier;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cmd != child) return false;  // a start or stop since: not the core that took it
    probation->generation = child->generation;
    probation->installed = impl_->installed;
    // Under the child's lock: a child not reaped yet reaches the keeper
    // only after this watch is in place.
    std::lock_guard reaping(child->m);
    if (child->reaped) return false;
    std::lock_guard events(impl_->events->m);
    earlier = std::exchange(impl_->events->watching, probation);
  }
  impl_->events->cv.notify_all();
  if (earlier) earlier->settle(std::nullopt);  // the profile it watched is replaced
  return true;
}

NewProfileStart MihomoManager::ApplyNewProfile() {
  if (CoreType == "mihomo" && CoreRunning()) {
    Status reloaded;
    {
      std::lock_guard writing(impl_->writeMu);
      auto child = ServiceCmd.empty() ? impl_->currentChild() : nullptr;
      reloaded = reloadLocked(child);
      if (reloaded && child && !watchReloaded(child)) reloaded = fail("the core stopped after the reload");
    }
    if (reloaded) {
      appendLog("profile reloaded in place");
      return {{}, std::nullopt};
    }
    appendLog("reload in place failed, restarting: " + reloaded.error().text);
  }
  return StartOnNewProfile();
}

Status MihomoManager::StreamTraffic(const std::function<void(std::string_view line)>& onLine,
                                    const std::function<bool()>& keepGoing) const {
  http::Request req;
  req.url = controllerBase(ControllerAddr) + "/traffic";
  if (!Secret.empty()) req.headers.push_back("Authorization: Bearer " + Secret);
  req.followRedirects = false;
  req.timeoutMs = 3'600'000;  // a stream: it ends when keepGoing says so
  req.maxBody = static_cast<size_t>(-1);
  req.keepGoing = keepGoing;
  std::string pending;
  bool answered = true;
  req.onStatus = [&answered](long status) { return answered = status == 200; };
  req.sink = [&](const char* data, size_t size) {
    pending.append(data, size);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      onLine(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // A line never grows this long: the peer is no controller.
    return pending.size() < 4096;
  };
  auto resp = http::perform(req);
  if (!answered) return fail("GET /traffic: unexpected status");
  if (!resp) return fail(resp.error());
  return {};
}

}  // namespace kv
