#include "subscription/singbox_profile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cmath>
#include <mutex>
#include <set>

#include "core/json_util.h"
#include "subscription/profile_fetch.h"
#include "core/text.h"

namespace kv {

const std::array<std::string_view, 19> kDirectSuffixes = {
    ".ru", ".su", ".xn--p1ai",
    // search portal
    "yandex.ru", "yandex.net", "ya.ru",
    // social network and its content host
    "vk.com", "vk.ru", "userapi.com",
    // banks
    "sberbank.ru", "tinkoff.ru", "vtb.ru", "alfabank.ru",
    // government services, tax service
    "gosuslugi.ru", "nalog.gov.ru",
    // marketplaces, classifieds, film streaming
    "ozon.ru", "wildberries.ru", "avito.ru", "kinopoisk.ru",
};

namespace {

constexpr int kMaxDepth = 200;
constexpr std::array<std::string_view, 6> kFixedExclusions = {"127.0.0.0/8",    "10.0.0.0/8",   "172.16.0.0/12",
                                                               "192.168.0.0/16", "77.88.8.8/32", "77.88.8.1/32"};
constexpr std::array<std::string_view, 3> kPlainResolvers = {"1.1.1.1", "8.8.8.8", "77.88.8.8"};

Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ::inet_ntop(ai->ai_family, src, buf, sizeof buf)) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::mutex gResolverMu;
HostResolver gResolver;  // empty: the system resolver

HostResolver currentResolver() {
  std::lock_guard lock(gResolverMu);
  return gResolver ? gResolver : HostResolver(systemResolve);
}

// The dotted IPv4 form of a textual address, for IPv4 and IPv4-mapped IPv6;
// nothing for pure IPv6 or junk.
std::optional<std::string> ipv4Of(const std::string& addr) {
  in_addr v4{};
  in6_addr v6{};
  char buf[INET_ADDRSTRLEN] = {0};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// Parses a JSON object, refusing documents nested deeper than kMaxDepth so
// that nothing later (the encoder recurses) can run out of stack.
Result<Json> decodeObject(std::string_view text) {
  bool tooDeep = false;
  Json doc;
  try {
    doc = Json::parse(
        text.begin(), text.end(),
        [&](int depth, Json::parse_event_t event, Json&) {
          if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
              depth >= kMaxDepth) {
            tooDeep = true;
            return false;
          }
          return true;
        });
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (tooDeep) return fail("json: document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (!doc.is_object()) return fail(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object");
  return doc;
}

// Numbers travel as doubles: integers beyond 2^53 lose their low bits, and
// doubles holding an integer are written as integers. Depth is bounded by
// decodeObject.
void normalizeNumbers(Json& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (auto& child : v) normalizeNumbers(child);
      return;
    case Json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kExact)) return;
      v = static_cast<double>(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      if (i <= static_cast<std::int64_t>(kExact) && i >= -static_cast<std::int64_t>(kExact)) return;
      v = static_cast<double>(i);
      break;
    }
    case Json::value_t::number_float: break;
    default: return;
  }
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kExact) v = static_cast<std::int64_t>(d);
}

Json exclusionList(const Json& doc) {
  Json list = Json::array();
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& entry) {
    if (seen.insert(entry).second) list.push_back(entry);
  };
  for (std::string_view f : kFixedExclusions) add(std::string(f));

  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return list;
  HostResolver resolve;
  for (const Json& ob : *outbounds) {
    if (!ob.is_object()) continue;
    auto s = ob.find("server");
    std::string server = s != ob.end() && s->is_string() ? std::string(trimSpace(s->get_ref<const std::string&>())) : "";
    if (server.empty()) continue;
    if (isIPv4(server)) {
      add(server + "/32");
      continue;
    }
    if (!resolve) resolve = currentResolver();
    auto addrs = resolve(server);
    if (!addrs) continue;
    for (const std::string& a : *addrs) {
      if (auto v4 = ipv4Of(a)) add(*v4 + "/32");
    }
  }
  return list;
}

void patchInbounds(Json& doc, const Json& exclusions) {
  Json inbounds = Json::array();
  if (auto it = doc.find("inbounds"); it != doc.end() && it->is_array()) inbounds = std::move(*it);
  bool anyTun = false;
  for (Json& in : inbounds) {
    if (!in.is_object()) continue;
    auto type = in.find("type");
    if (type == in.end() || !type->is_string() || type->get_ref<const std::string&>() != "tun") continue;
    anyTun = true;
    in.erase("inet4_address");
    in["interface_name"] = "kv-tun";
    in["address"] = Json::array({"172.19.0.1/30"});
    in["stack"] = "system";
    in["auto_route"] = true;
    in["strict_route"] = false;
    in["route_exclude_address"] = exclusions;
  }
  if (!anyTun) {
    inbounds.push_back(Json{{"type", "tun"},
                            {"tag", "tun-in"},
                            {"interface_name", "kv-tun"},
                            {"address", Json::array({"172.19.0.1/30"})},
                            {"auto_route", true},
                            {"strict_route", false},
                            {"route_exclude_address", exclusions},
                            {"stack", "system"},
                            {"sniff", true}});
  }
  doc["inbounds"] = std::move(inbounds);
}

void patchRoute(Json& doc) {
  Json route = Json::object();
  if (auto it = doc.find("route"); it != doc.end() && it->is_object()) route = std::move(*it);
  route.erase("rule_set");
  route["auto_detect_interface"] = true;
  route["default_mark"] = 255;
  Json direct = Json::array();
  for (std::string_view d : kDirectSuffixes) direct.push_back(std::string(d));
  route["rules"] = Json::array({
      Json{{"protocol", "dns"}, {"outbound", "dns-out"}},
      Json{{"ip_is_private", true}, {"outbound", "direct"}},
      Json{{"domain_suffix", std::move(direct)}, {"outbound", "direct"}},
  });
  doc["route"] = std::move(route);
}

void patchDNS(Json& doc) {
  auto dns = doc.find("dns");
  if (dns == doc.end() || !dns->is_object()) return;
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return;
  for (Json& s : *servers) {
    if (!s.is_object()) continue;
    auto addr = s.find("address");
    if (addr == s.end() || !addr->is_string()) continue;
    const std::string& a = addr->get_ref<const std::string&>();
    for (std::string_view plain : kPlainResolvers) {
      if (a.find(plain) != std::string::npos) {
        *addr = std::string(plain);
        break;
      }
    }
  }
}

}  // namespace

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(gResolverMu);
  gResolver = std::move(resolver);
}

Result<FetchedProfile> FetchSubscriptionSingbox(const std::string& primary, const std::string& fallback) {
  auto convert = [](const std::string& url) {
    constexpr std::string_view kRouter = "/router";
    if (url.ends_with(kRouter)) return url.substr(0, url.size() - kRouter.size()) + "/router-singbox";
    return url;
  };
  ProfileFetch f;
  f.candidates.push_back(convert(primary));
  if (!fallback.empty() && fallback != primary) f.candidates.push_back(convert(fallback));
  f.headers = {"User-Agent: sing-box/1.10.7 kelvanor-router/1.0"};
  f.validate = ValidateSingboxJSON;
  return fetchProfile(f);
}

Status ValidateSingboxJSON(std::string_view profile) {
  if (profile.size() < 80) return fail("JSON-конфиг sing-box пустой");
  auto doc = decodeObject(profile);
  if (!doc) return fail(doc.error().wrap("некорректный JSON sing-box"));
  if (!doc->contains("outbounds")) return fail("в конфиге sing-box отсутствует секция outbounds");
  return {};
}

Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode) {
  auto decoded = decodeObject(profile);
  if (!decoded) return fail(decoded.error());
  Json doc = std::move(*decoded);
  normalizeNumbers(doc);

  Json experimental = Json::object();
  if (auto it = doc.find("experimental"); it != doc.end() && it->is_object()) experimental = std::move(*it);
  experimental["clash_api"] = Json{{"external_controller", controllerAddr},
                                   {"secret", secret},
                                   {"default_mode", mode == "global" ? "global" : "rule"}};
  doc["experimental"] = std::move(experimental);

  Json exclusions = exclusionList(doc);
  patchInbounds(doc, exclusions);
  patchRoute(doc);
  patchDNS(doc);
  // encodeJSON's escaping pass costs a copy of the whole output; most
  // profiles hold none of the bytes it rewrites ("<", ">", "&", U+2028/9).
  std::string out = doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (out.find_first_of("<>&\xE2") != std::string::npos) out = escapeHTMLInJSON(out);
  return out;
}

}  // namespace kv
