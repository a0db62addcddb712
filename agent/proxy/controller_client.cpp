// The client of the core's Clash-style REST controller. Every operation is
// one request on the caller's thread; none takes the manager's lock.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/endpoints.h"
#include "core/http_client.h"
#include "core/json_util.h"
#include "core/json_view.h"
#include "proxy/controller_owner.h"
#include "proxy/mihomo_manager.h"
#include "proxy/mihomo_manager_impl.h"

namespace kv {

namespace {

constexpr long kControllerTimeoutMs = 5000;
// The largest answer read: a /proxies answer runs to about 2 KiB a proxy at
// most (a full history of ten tests and the per-URL histories of "extra"),
// so 2 MiB holds a thousand proxies, several times the largest real
// subscription. Answers are read into the compact view (a few bytes a value
// beyond the text), so even a hostile answer at the cap costs a few MiB for
// the length of one call.
constexpr size_t kControllerMaxBody = 2u << 20;

// A cut answer is half a document: parsing it could even succeed (a cut
// list of proxies) and show the user something the core never said.
std::string cutAnswerText() { return "answer larger than " + std::to_string(kControllerMaxBody) + " bytes"; }

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string percentEscape(std::string_view s, std::string_view keep, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else if (blankAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

using Node = JSONView::Node;
using Type = JSONView::Type;

// A JSON field that must hold type `want` when present; null counts as absent.
Status checkType(const JSONView& v, Node entry, const char* key, Type want, const std::string& where) {
  auto m = v.member(entry, key);
  if (!m || v.type(*m) == Type::Null || v.type(*m) == want) return {};
  return fail("decode mihomo /proxies: " + where + "." + key + " is " + std::string(typeName(v.type(*m))) + ", not " +
              std::string(typeName(want)));
}

std::string stringField(const JSONView& v, Node entry, const char* key) {
  auto m = v.member(entry, key, Type::String);
  return m ? v.string(*m) : std::string();
}

// Checks the fields of one /proxies entry that the client reads.
Status checkEntry(const JSONView& v, const std::string& name, Node entry) {
  if (v.type(entry) == Type::Null) return {};
  if (v.type(entry) != Type::Object) return fail("decode mihomo /proxies: entry " + name + " is not an object");
  for (const char* key : {"name", "type", "now"}) {
    if (auto st = checkType(v, entry, key, Type::String, name); !st) return st;
  }
  for (const char* key : {"all", "history"}) {
    if (auto st = checkType(v, entry, key, Type::Array, name); !st) return st;
  }
  Status st;
  if (auto all = v.member(entry, "all", Type::Array)) {
    v.forEachElement(*all, [&](Node m) {
      if (st && v.type(m) != Type::String && v.type(m) != Type::Null)
        st = fail("decode mihomo /proxies: " + name + ".all holds a non-string");
    });
  }
  if (auto history = v.member(entry, "history", Type::Array)) {
    v.forEachElement(*history, [&](Node h) {
      if (!st || v.type(h) == Type::Null) return;
      if (v.type(h) != Type::Object) {
        st = fail("decode mihomo /proxies: " + name + ".history holds a non-object");
        return;
      }
      auto d = v.member(h, "delay");
      if (d && v.type(*d) != Type::Null && !v.integer(*d))
        st = fail("decode mihomo /proxies: " + name + ".history.delay is " + std::string(typeName(v.type(*d))) +
                  ", not integer");
    });
  }
  return st;
}

long long lastDelay(const JSONView& v, Node entry) {
  auto history = v.member(entry, "history", Type::Array);
  if (!history || v.end(*history) == *history + 1) return 0;
  Node last = *history + 1;
  v.forEachElement(*history, [&](Node h) { last = h; });
  if (v.type(last) != Type::Object) return 0;
  auto d = v.member(last, "delay");
  return d ? v.integer(*d).value_or(0) : 0;
}

bool isSelector(const JSONView& v, Node entry) {
  return v.type(entry) == Type::Object && strcasecmp(stringField(v, entry, "type").c_str(), "Selector") == 0;
}

bool keyNamesKelvanor(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  return key.find("KELVANOR") != std::string::npos;
}

// The entries of the proxies dictionary by name, a later duplicate replacing
// an earlier one, walked in ascending byte order of the names.
std::map<std::string, Node> entriesByName(const JSONView& v, Node proxies) {
  std::map<std::string, Node> out;
  v.forEachMember(proxies, [&](Node k, Node value) { out[v.string(k)] = value; });
  return out;
}

}  // namespace

std::string controllerBase(const std::string& addr) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) return addr;
  return "http://" + addr;
}

std::string escapePathSegment(std::string_view s) { return percentEscape(s, "$&+:=@", false); }
std::string escapeQueryValue(std::string_view s) { return percentEscape(s, "", true); }

Result<ProxyGroupView> parseMainGroup(std::string_view proxiesJson) {
  auto doc = JSONView::parse(proxiesJson);
  if (!doc) return fail(doc.error().wrap("decode mihomo /proxies"));
  const JSONView& v = *doc;
  const Type root = v.type(0);
  if (root != Type::Object && root != Type::Null) return fail("decode mihomo /proxies: answer is not an object");
  std::map<std::string, Node> entries;
  if (auto proxies = v.member(0, "proxies"); proxies && v.type(*proxies) != Type::Null) {
    if (v.type(*proxies) != Type::Object) return fail("decode mihomo /proxies: proxies is not an object");
    entries = entriesByName(v, *proxies);
  }
  for (const auto& [name, entry] : entries) {
    if (auto st = checkEntry(v, name, entry); !st) return fail(st.error());
  }

  const std::string* chosen = nullptr;
  const std::string* noted = nullptr;
  for (const auto& [name, entry] : entries) {
    if (!isSelector(v, entry)) continue;
    if (keyNamesKelvanor(name)) {
      chosen = &name;
      break;
    }
    if (noted == nullptr && name != "GLOBAL") noted = &name;
  }
  if (chosen == nullptr) chosen = noted;
  if (chosen == nullptr) return fail("группа выбора серверов не найдена");

  const Node group = entries.at(*chosen);
  ProxyGroupView view{*chosen, stringField(v, group, "now"), {}};
  if (auto all = v.member(group, "all", Type::Array)) {
    // A member is listed once, where the group first names it: an answer
    // that names one member many times (a real group never does) would
    // otherwise cost a copy of that member's data per mention, far more
    // than the answer itself.
    std::unordered_set<std::string> listed;
    v.forEachElement(*all, [&](Node m) {
      std::string member = v.type(m) == Type::String ? v.string(m) : std::string();
      if (!listed.insert(member).second) return;
      auto it = entries.find(member);
      if (it == entries.end()) {
        view.Proxies.push_back({std::move(member), "", 0});
        return;
      }
      view.Proxies.push_back({std::move(member), stringField(v, it->second, "type"), lastDelay(v, it->second)});
    });
  }
  return view;
}

Result<std::map<std::string, long long>> parseDelays(std::string_view json) {
  auto doc = JSONView::parse(json);
  if (!doc) return fail(doc.error().wrap("decode mihomo ping"));
  const JSONView& v = *doc;
  std::map<std::string, long long> out;
  if (v.type(0) == Type::Null) return out;
  if (v.type(0) != Type::Object) return fail("decode mihomo ping: answer is not an object");
  Status st;
  v.forEachMember(0, [&](Node k, Node value) {
    if (!st) return;
    auto delay = v.integer(value);
    if (!delay) {
      st = fail("decode mihomo ping: delay of " + v.string(k) + " is not an integer");
      return;
    }
    out[v.string(k)] = *delay;
  });
  if (!st) return fail(st.error());
  return out;
}

namespace {

http::Request controllerRequest(const std::string& addr, const std::string& secret, const std::string& method,
                                const std::string& path, const std::optional<std::string>& body) {
  http::Request req;
  req.method = method;
  req.url = controllerBase(addr) + path;
  if (!secret.empty()) req.headers.push_back("Authorization: Bearer " + secret);
  if (body) req.headers.emplace_back("Content-Type: application/json");
  req.body = body;
  req.timeoutMs = kControllerTimeoutMs;
  req.maxBody = kControllerMaxBody;
  req.keepAlive = true;
  // The controller is a local address the agent itself gave the core: an
  // answer that points elsewhere is an answer like any other, not a way on.
  req.followRedirects = false;
  return req;
}

Result<APIResponse> toAPIResponse(Result<http::Response> resp) {
  if (!resp) return fail(resp.error());
  return APIResponse{resp->status, std::move(resp->body), resp->truncated};
}

std::string noMemberAnswered(const std::string& group) {
  return "ни один сервер группы «" + group + "» не ответил на проверку за 3,5 с";
}

bool answersVersion(const Result<APIResponse>& resp) { return resp && resp->status == 200; }

Result<ProxyGroupView> readMainGroup(const Result<APIResponse>& resp) {
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("mihomo /proxies HTTP " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo /proxies: " + cutAnswerText());
  return parseMainGroup(resp->body);
}

}  // namespace

Status MihomoManager::controllerReady() const {
  if (controllerGate) return controllerGate();
  if (!ServiceCmd.empty()) {
    if (impl_->serviceStopped) return fail("mihomo is stopped");
    return {};  // the script's core: out of sight
  }
  const std::shared_ptr<CoreChild> child = impl_->currentChild();
  if (!child) return fail("mihomo is not running");
  {
    std::lock_guard lock(child->m);
    if (child->reaped) return fail("mihomo is not running");
  }
  if (child->controllerOwned) return {};
  const int port = controllerPortOf(ControllerAddr);
  if (port == 0) return fail("no port to check in the controller address " + ControllerAddr);
  switch (portOwner(child->pid, port)) {
    case PortOwner::Process:
      child->controllerOwned = true;
      return {};
    case PortOwner::NotListening:
      return fail("mihomo has not opened its controller yet");
    case PortOwner::Other:
      break;
  }
  const std::string reason = "порт контроллера " + std::to_string(port) + " занят другой программой, не ядром агента";
  if (!child->foreignReported.exchange(true)) {
    impl_->queue->push("controller port " + std::to_string(port) + " is held by another program, not the core (pid " +
                       std::to_string(child->pid) + "): the secret is not sent");
    std::lock_guard lock(impl_->condMu);
    if (impl_->condition.phase == CoreCondition::Phase::Starting) impl_->condition.error = reason;
  }
  return fail(reason);
}

Result<APIResponse> MihomoManager::doAPI(const std::string& method, const std::string& path,
                                         const std::optional<std::string>& body) const {
  if (auto ready = controllerReady(); !ready) return fail(ready.error());
  return toAPIResponse(http::perform(controllerRequest(ControllerAddr, Secret, method, path, body)));
}

bool MihomoManager::IsRunning() const {
  const bool running = answersVersion(doAPI("GET", "/version", std::nullopt));
  noteAnswer(running);
  return running;
}

CoreLook MihomoManager::LookAtCore() const {
  if (!controllerReady()) return {};
  // Side by side: a poll waits for one answer's time instead of two.
  auto answers = http::performAll({controllerRequest(ControllerAddr, Secret, "GET", "/version", std::nullopt),
                                   controllerRequest(ControllerAddr, Secret, "GET", "/proxies", std::nullopt)});
  CoreLook look;
  look.running = answersVersion(toAPIResponse(std::move(answers[0])));
  noteAnswer(look.running);
  if (look.running) {
    if (auto group = readMainGroup(toAPIResponse(std::move(answers[1])))) look.group = std::move(*group);
  }
  return look;
}

Status MihomoManager::SetMode(const RouterMode& mode) const {
  const char* coreMode = mode.value == "global" ? "global" : "rule";
  auto resp = doAPI("PATCH", "/configs", std::string("{\"mode\":\"") + coreMode + "\"}");
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail("mihomo /configs returned " + std::to_string(resp->status));
  return {};
}

Result<ProxyGroupView> MihomoManager::GetMainProxies() const {
  return readMainGroup(doAPI("GET", "/proxies", std::nullopt));
}

Status MihomoManager::SelectProxy(const std::string& group, const std::string& name) const {
  Json body = Json::object();
  body["name"] = name;
  auto resp = doAPI("PUT", "/proxies/" + escapePathSegment(group), encodeJSON(body));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail("mihomo select returned " + std::to_string(resp->status));
  return {};
}

Result<std::map<std::string, long long>> MihomoManager::PingGroup(const std::string& group) const {
  std::string path =
      "/group/" + escapePathSegment(group) + "/delay?timeout=3500&url=" + escapeQueryValue(endpoints().connectivityURL);
  auto resp = doAPI("GET", path, std::nullopt);
  if (!resp) return fail(resp.error());
  // mihomo answers 504 ("get delay: all proxies timeout") when no member
  // answered within the limit; sing-box answers 200 with no member at all.
  if (resp->status == 504) return fail(noMemberAnswered(group));
  if (resp->status >= 300) return fail("mihomo ping returned " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo ping: " + cutAnswerText());
  auto delays = parseDelays(resp->body);
  if (delays && delays->empty()) return fail(noMemberAnswered(group));
  return delays;
}

}  // namespace kv
