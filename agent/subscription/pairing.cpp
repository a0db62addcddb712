#include "subscription/pairing.h"

#include <curl/curl.h>

#include <memory>

#include "core/endpoints.h"
#include "core/http_client.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "core/text.h"

namespace kv {

namespace {

constexpr long kPairTimeoutMs = 12000;
constexpr size_t kPairAnswerCap = 64 * 1024;

// A JSON string literal: quotes, backslash escapes, \u00XX for control
// bytes, UTF-8 kept, invalid UTF-8 replaced (the body must stay valid JSON).
std::string quoteJSON(const std::string& s) {
  return Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Decodes the answer the way a typed record decoder does: a syntax error
// fills nothing; a member of the wrong type is skipped (and makes the decode
// fail) while the other members are still taken.
bool decodePairResponse(std::string_view body, PairResponse& out) {
  auto obj = RequestObject::decodeWhole(body);
  if (!obj) return false;
  bool ok = true;
  if (auto v = obj->getBool("ok"); !v)
    ok = false;
  else if (*v)
    out.OK = **v;
  auto str = [&](std::string_view key, std::string& field) {
    auto v = obj->getString(key);
    if (!v)
      ok = false;
    else if (*v)
      field = **v;
  };
  str("sub_url", out.SubURL);
  str("account_label", out.AccountLabel);
  str("error", out.Error);
  return ok;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// "host" or "host:port" split at the port's colon (IPv6 literals keep theirs).
std::pair<std::string, std::string> splitHostPort(const std::string& hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(']', colon) != std::string::npos ||
      (hp.find(':') != colon && hp.front() != '[')) {
    return {hp, ""};
  }
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
  std::string str() const { return p != nullptr ? std::string(p) : std::string(); }
};

std::optional<std::string> getPart(CURLU* u, CURLUPart part) {
  CurlText t;
  if (curl_url_get(u, part, &t.p, 0) != CURLUE_OK) return std::nullopt;
  return t.str();
}

// The URL with its host (and port: empty removes it) replaced; the other
// parts as the handle holds them.
std::optional<std::string> withHost(CURLU* base, const std::string& host, const std::string& port) {
  UrlHandle u(curl_url_dup(base));
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_PORT, port.empty() ? nullptr : port.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return getPart(u.get(), CURLUPART_URL);
}

// Where the path of a "scheme://authority/path?query#fragment" text begins
// and ends, by the generic syntax.
struct PathSpan {
  size_t begin;
  size_t end;
};
PathSpan pathSpan(std::string_view url) {
  size_t begin = url.find_first_of("/?#", url.find("://") + 3);
  if (begin == std::string_view::npos) return {url.size(), url.size()};
  size_t end = url.find_first_of("?#", begin);
  return {begin, end == std::string_view::npos ? url.size() : end};
}

// Whether the authority after "scheme://" names a host. libcurl would read
// "https:///s/x" as the host "s"; by the generic syntax its host is empty.
bool hasHost(std::string_view url) {
  size_t start = url.find("://") + 3;
  std::string_view authority = url.substr(start, pathSpan(url).begin - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

// Parses text keeping its path exactly as written: dot segments stay and no
// escape is re-encoded.
UrlHandle parseAsIs(const std::string& text) {
  UrlHandle u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) u.reset();
  return u;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<PairResponse> ExchangePairCode(const std::string& rawCode) {
  const std::string code(trimSpace(rawCode));
  if (code.size() < 4 || code.size() > 12) return fail("введите 6-значный код из Telegram-бота");

  const std::string body = "{\"code\":" + quoteJSON(code) + ",\"platform\":" + quoteJSON(DetectPlatform()) +
                           ",\"arch\":" + quoteJSON(kArch) + "}";
  const Endpoints ep = endpoints();
  Error last("код не принят");
  for (const std::string& base : {ep.mirrorBase(), ep.mainBase()}) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/api/router/pair";
    req.headers = {"Content-Type: application/json", "User-Agent: kelvanor-router/1.0"};
    req.body = body;
    req.timeoutMs = kPairTimeoutMs;
    req.maxBody = kPairAnswerCap;
    req.keepPartialBody = true;  // a read error is not reported: what arrived is decoded
    auto resp = http::perform(req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    PairResponse pr;
    bool decoded = decodePairResponse(resp->body, pr);
    if (decoded && !pr.SubURL.empty()) return pr;
    if (!pr.Error.empty()) return fail(Error(pr.Error, ErrorKind::Refused));
    last = Error("код не принят (HTTP " + std::to_string(resp->status) + ")", http::answerKind(resp->status));
  }
  return fail(last);
}

Result<SubURLPair> NormalizeRouterSubURL(const std::string& raw) {
  const std::string text(trimSpace(raw));
  if (text.empty()) return fail("ссылка подписки пуста");
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    return fail("ссылка должна начинаться с https://");
  }

  if (!hasHost(text)) return fail("некорректный URL подписки");

  http::globalInit();
  // The new path goes into the text itself: libcurl re-encodes a path set on
  // its own (%3D becomes %3d), and a provider that compares raw tokens would
  // not know the link any more.
  const PathSpan span = pathSpan(text);
  std::string path = text.substr(span.begin, span.end - span.begin);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!endsWith(path, "/router") && !endsWith(path, "/clash") && !endsWith(path, "/router-singbox") &&
      !endsWith(path, "/router-vless")) {
    path += "/router";
  }
  UrlHandle u = parseAsIs(text.substr(0, span.begin) + path + text.substr(span.end));
  if (!u) return fail("некорректный URL подписки");
  auto host = getPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("некорректный URL подписки");
  auto normalized = getPart(u.get(), CURLUPART_URL);
  if (!normalized) return fail("некорректный URL подписки");

  // Only an explicitly written port takes part in the comparison.
  const std::string hostName = lower(*host);
  std::string hostPort = hostName;
  if (auto port = getPart(u.get(), CURLUPART_PORT)) hostPort += ":" + *port;

  const Endpoints ep = endpoints();
  const std::string mirror = lower(ep.mirrorHost);
  SubURLPair out{*normalized, ""};
  // The mirror is its host name exactly, on any port or none: a name that
  // merely begins with it (direct.<mirror>.evil.example) is someone else's.
  if (!mirror.empty() && hostName == mirror) {
    auto [mainName, mainPort] = splitHostPort(ep.mainHost);
    auto fallback = withHost(u.get(), mainName, mainPort);
    if (!fallback) return fail("некорректный URL подписки");
    out.fallback = *fallback;
  } else if (!ep.mainHost.empty() && hostPort == lower(ep.mainHost)) {
    auto primary = withHost(u.get(), ep.mirrorHost, ep.mirrorPort);
    if (!primary) return fail("некорректный URL подписки");
    out.primary = *primary;
    out.fallback = *normalized;
  }
  return out;
}

}  // namespace kv
