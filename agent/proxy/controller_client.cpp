// The client of the core's Clash-style REST controller. Every operation is
// one request on the caller's thread; none takes the manager's lock.
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "core/endpoints.h"
#include "core/http_client.h"
#include "core/json_util.h"
#include "proxy/mihomo_manager.h"

namespace kv {

namespace {

constexpr long kControllerTimeoutMs = 5000;
constexpr size_t kControllerMaxBody = 4u << 20;  // a /proxies answer of a large subscription fits easily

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

// A JSON field that must hold `want` when present; null counts as absent.
Status checkType(const Json& entry, const char* key, bool (Json::*want)() const noexcept, const char* what,
                 const std::string& where) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null() || ((*it).*want)()) return {};
  return fail("decode mihomo /proxies: " + where + "." + key + " is " + it->type_name() + ", not " + what);
}

std::string stringField(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks the fields of one /proxies entry that the client reads.
Status checkEntry(const std::string& name, const Json& entry) {
  if (entry.is_null()) return {};
  if (!entry.is_object()) return fail("decode mihomo /proxies: entry " + name + " is not an object");
  for (const char* key : {"name", "type", "now"}) {
    if (auto st = checkType(entry, key, &Json::is_string, "string", name); !st) return st;
  }
  for (const char* key : {"all", "history"}) {
    if (auto st = checkType(entry, key, &Json::is_array, "array", name); !st) return st;
  }
  if (auto it = entry.find("all"); it != entry.end() && it->is_array()) {
    for (const auto& member : *it) {
      if (!member.is_string() && !member.is_null())
        return fail("decode mihomo /proxies: " + name + ".all holds a non-string");
    }
  }
  if (auto it = entry.find("history"); it != entry.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_null()) continue;
      if (!h.is_object()) return fail("decode mihomo /proxies: " + name + ".history holds a non-object");
      if (auto st = checkType(h, "delay", &Json::is_number_integer, "integer", name + ".history"); !st) return st;
    }
  }
  return {};
}

long long lastDelay(const Json& entry) {
  auto it = entry.find("history");
  if (it == entry.end() || !it->is_array() || it->empty()) return 0;
  const Json& last = it->back();
  if (!last.is_object()) return 0;
  auto d = last.find("delay");
  return d != last.end() && d->is_number_integer() ? d->get<long long>() : 0;
}

bool isSelector(const Json& entry) {
  return entry.is_object() && strcasecmp(stringField(entry, "type").c_str(), "Selector") == 0;
}

bool keyNamesKelvanor(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  return key.find("KELVANOR") != std::string::npos;
}

}  // namespace

std::string controllerBase(const std::string& addr) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) return addr;
  return "http://" + addr;
}

std::string escapePathSegment(std::string_view s) { return percentEscape(s, "$&+:=@", false); }
std::string escapeQueryValue(std::string_view s) { return percentEscape(s, "", true); }

Result<ProxyGroupView> parseMainGroup(std::string_view proxiesJson) {
  auto doc = parseJSON(proxiesJson);
  if (!doc) return fail(doc.error().wrap("decode mihomo /proxies"));
  if (!doc->is_object() && !doc->is_null()) return fail("decode mihomo /proxies: answer is not an object");
  static const Json kEmpty = Json::object();
  const Json* proxies = &kEmpty;
  if (doc->is_object()) {
    if (auto it = doc->find("proxies"); it != doc->end() && !it->is_null()) {
      if (!it->is_object()) return fail("decode mihomo /proxies: proxies is not an object");
      proxies = &*it;
    }
  }
  for (const auto& [name, entry] : proxies->items()) {
    if (auto st = checkEntry(name, entry); !st) return fail(st.error());
  }

  const std::string* chosen = nullptr;
  const std::string* noted = nullptr;
  for (const auto& [name, entry] : proxies->items()) {
    if (!isSelector(entry)) continue;
    if (keyNamesKelvanor(name)) {
      chosen = &name;
      break;
    }
    if (noted == nullptr && name != "GLOBAL") noted = &name;
  }
  if (chosen == nullptr) chosen = noted;
  if (chosen == nullptr) return fail("группа выбора серверов не найдена");

  const Json& group = proxies->at(*chosen);
  ProxyGroupView view{*chosen, stringField(group, "now"), {}};
  if (auto all = group.find("all"); all != group.end() && all->is_array()) {
    for (const auto& m : *all) {
      std::string member = m.is_string() ? m.get<std::string>() : std::string();
      auto it = proxies->find(member);
      const Json& entry = it != proxies->end() ? *it : kEmpty;
      view.Proxies.push_back({member, stringField(entry, "type"), lastDelay(entry)});
    }
  }
  return view;
}

Result<std::map<std::string, long long>> parseDelays(std::string_view json) {
  auto doc = parseJSON(json);
  if (!doc) return fail(doc.error().wrap("decode mihomo ping"));
  std::map<std::string, long long> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail("decode mihomo ping: answer is not an object");
  for (const auto& [name, v] : doc->items()) {
    if (!v.is_number_integer()) return fail("decode mihomo ping: delay of " + name + " is not an integer");
    out[name] = v.get<long long>();
  }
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
  return req;
}

Result<APIResponse> toAPIResponse(Result<http::Response> resp) {
  if (!resp) return fail(resp.error());
  return APIResponse{resp->status, std::move(resp->body), resp->truncated};
}

bool answersVersion(const Result<APIResponse>& resp) { return resp && resp->status == 200; }

Result<ProxyGroupView> readMainGroup(const Result<APIResponse>& resp) {
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("mihomo /proxies HTTP " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo /proxies: " + cutAnswerText());
  return parseMainGroup(resp->body);
}

}  // namespace

Result<APIResponse> MihomoManager::doAPI(const std::string& method, const std::string& path,
                                         const std::optional<std::string>& body) const {
  return toAPIResponse(http::perform(controllerRequest(ControllerAddr, Secret, method, path, body)));
}

bool MihomoManager::IsRunning() const { return answersVersion(doAPI("GET", "/version", std::nullopt)); }

CoreLook MihomoManager::LookAtCore() const {
  // Side by side: a poll waits for one answer's time instead of two.
  auto answers = http::performAll({controllerRequest(ControllerAddr, Secret, "GET", "/version", std::nullopt),
                                   controllerRequest(ControllerAddr, Secret, "GET", "/proxies", std::nullopt)});
  CoreLook look;
  look.running = answersVersion(toAPIResponse(std::move(answers[0])));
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
  if (resp->status >= 300) return fail("mihomo ping returned " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo ping: " + cutAnswerText());
  return parseDelays(resp->body);
}

}  // namespace kv
