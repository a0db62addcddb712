#include "subscription/singbox_profile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/fs_root.h"
#include "core/go_fold.h"
#include "core/json_util.h"
#include "core/json_view.h"
#include "core/text.h"
#include "subscription/profile_fetch.h"

namespace kv {

const std::array<std::string_view, 19> kDirectSuffixes = {
    ".ru",
    ".su",
    ".xn--p1ai",
    // search portal
    "yandex.ru",
    "yandex.net",
    "ya.ru",
    // social network and its content host
    "vk.com",
    "vk.ru",
    "userapi.com",
    // banks
    "sberbank.ru",
    "tinkoff.ru",
    "vtb.ru",
    "alfabank.ru",
    // government services, tax service
    "gosuslugi.ru",
    "nalog.gov.ru",
    // marketplaces, classifieds, film streaming
    "ozon.ru",
    "wildberries.ru",
    "avito.ru",
    "kinopoisk.ru",
};

namespace {

constexpr std::array<std::string_view, 6> kFixedExclusions = {"127.0.0.0/8",    "10.0.0.0/8",   "172.16.0.0/12",
                                                              "192.168.0.0/16", "77.88.8.8/32", "77.88.8.1/32"};
constexpr std::array<std::string_view, 3> kPlainResolvers = {"1.1.1.1", "8.8.8.8", "77.88.8.8"};

// The patched profile is the downloaded one (4 MiB at most) pretty-printed:
// about one and a half times as long. Nesting could blow indentation up a
// hundredfold, so the output has a cap of its own.
constexpr size_t kMaxPatchedBytes = 16u << 20;

// At most this many lookups run at once, and all of a patch's lookups
// together get one time budget: a name not answered by then is a failed
// lookup (its outbound adds no exclusion entry).
constexpr size_t kMaxParallelLookups = 8;
constexpr std::chrono::milliseconds kDefaultLookupBudget{10000};

// The core's Go decoder takes a member for a field when the names are equal
// under case folding ("Log", "claſh_api"), and the last such member wins (an
// object merges into the ones before it). The patch reads and writes the
// profile the same way.
bool keyIs(const JSONView& doc, JSONView::Node key, std::string_view name) {
  const std::string_view token = doc.token(key);
  const std::string_view raw = token.substr(1, token.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return foldsTo(raw, name);
  return foldsTo(doc.string(key), name);
}

// The key nodes of obj's members taken for `name`, in document order.
std::vector<JSONView::Node> keysNamed(const JSONView& doc, JSONView::Node obj, std::string_view name) {
  std::vector<JSONView::Node> keys;
  if (doc.type(obj) != JSONView::Type::Object) return keys;
  for (JSONView::Node k = obj + 1; k < doc.end(obj); k = doc.end(k + 1)) {
    if (keyIs(doc, k, name)) keys.push_back(k);
  }
  return keys;
}

// Their values.
std::vector<JSONView::Node> membersNamed(const JSONView& doc, JSONView::Node obj, std::string_view name) {
  std::vector<JSONView::Node> values = keysNamed(doc, obj, name);
  for (JSONView::Node& v : values) ++v;
  return values;
}

// The value the core ends up with, when it is of type t.
std::optional<JSONView::Node> memberNamed(const JSONView& doc, JSONView::Node obj, std::string_view name,
                                          JSONView::Type t) {
  std::vector<JSONView::Node> keys = keysNamed(doc, obj, name);
  if (keys.empty() || doc.type(keys.back() + 1) != t) return std::nullopt;
  return keys.back() + 1;
}

// Every member the patch sets or removes is written once, under the name
// the patch gives it: the members the core would take for it under another
// spelling go.
void dropOtherSpellings(const JSONView& doc, JSONEdits& edits) {
  for (auto& [obj, edit] : edits.objects) {
    std::vector<std::string> others;
    for (JSONView::Node k = obj + 1; k < doc.end(obj); k = doc.end(k + 1)) {
      const std::string name = doc.string(k);
      auto other = [&](std::string_view edited) { return name != edited && foldsTo(name, edited); };
      bool hit = std::any_of(edit.removed.begin(), edit.removed.end(), other) ||
                 std::any_of(edit.set.begin(), edit.set.end(), [&](const auto& m) { return other(m.first); });
      if (hit) others.push_back(name);
    }
    edit.removed.insert(edit.removed.end(), others.begin(), others.end());
  }
}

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
    const void* src = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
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
std::chrono::milliseconds gLookupBudget = kDefaultLookupBudget;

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

// Lookups shared with the threads that make them. A lookup the budget gave
// up on finishes on its own thread later; its result goes nowhere.
struct Lookups {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<std::optional<std::vector<std::string>>> results;
  size_t next = 0;
  size_t done = 0;
  bool abandoned = false;
  HostResolver resolve;
};

// Resolves each name once, several at a time, and waits for all of them for
// at most `budget`. A failed or unanswered lookup gives nothing.
std::vector<std::optional<std::vector<std::string>>> resolveAll(std::vector<std::string> names,
                                                                std::chrono::milliseconds budget) {
  if (names.empty()) return {};
  auto lk = std::make_shared<Lookups>();
  lk->results.resize(names.size());
  lk->names = std::move(names);
  lk->resolve = currentResolver();
  // Takes names off the list until none is left or the budget is over.
  auto work = [lk] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(lk->mu);
        if (lk->abandoned || lk->next == lk->names.size()) return;
        i = lk->next++;
      }
      auto addrs = lk->resolve(lk->names[i]);
      {
        std::lock_guard lock(lk->mu);
        if (addrs) lk->results[i] = std::move(*addrs);
        ++lk->done;
      }
      lk->cv.notify_all();
    }
  };
  const size_t workers = std::min(kMaxParallelLookups, lk->names.size());
  size_t started = 0;
  for (size_t w = 0; w < workers; ++w) {
    try {
      std::thread(work).detach();
      ++started;
    } catch (const std::system_error&) {
      break;  // no thread to spare (a router's process limit): fewer workers
    }
  }
  if (started == 0) {
    // Not even one thread: the lookups run here, one after the other, and
    // none starts once the budget is over.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (size_t i = 0; i < lk->names.size() && std::chrono::steady_clock::now() < deadline; ++i) {
      if (auto addrs = lk->resolve(lk->names[i])) lk->results[i] = std::move(*addrs);
    }
    return lk->results;
  }
  std::unique_lock lock(lk->mu);
  lk->cv.wait_for(lock, budget, [&] { return lk->done == lk->names.size(); });
  lk->abandoned = true;
  return lk->results;
}

// The six fixed entries, then one entry per IPv4 address of the outbounds'
// servers, in outbound order, without repeats.
Json exclusionList(const JSONView& doc) {
  Json list = Json::array();
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& entry) {
    if (seen.insert(entry).second) list.push_back(entry);
  };
  for (std::string_view f : kFixedExclusions) add(std::string(f));

  auto outbounds = memberNamed(doc, 0, "outbounds", JSONView::Type::Array);
  if (!outbounds) return list;
  // Each outbound's server, trimmed; the names among them resolved once each.
  std::vector<std::string> servers;
  std::vector<std::string> names;
  std::map<std::string, size_t, std::less<>> nameIndex;
  for (JSONView::Node ob = *outbounds + 1; ob < doc.end(*outbounds); ob = doc.end(ob)) {
    auto s = memberNamed(doc, ob, "server", JSONView::Type::String);
    std::string server = s ? std::string(trimSpace(doc.string(*s))) : std::string();
    if (server.empty()) continue;
    if (!isIPv4(server) && nameIndex.emplace(server, names.size()).second) names.push_back(server);
    servers.push_back(std::move(server));
  }
  std::chrono::milliseconds budget;
  {
    std::lock_guard lock(gResolverMu);
    budget = gLookupBudget;
  }
  auto resolved = resolveAll(std::move(names), budget);
  for (const std::string& server : servers) {
    if (isIPv4(server)) {
      add(server + "/32");
      continue;
    }
    const auto& addrs = resolved[nameIndex.find(server)->second];
    if (!addrs) continue;
    for (const std::string& a : *addrs) {
      if (auto v4 = ipv4Of(a)) add(*v4 + "/32");
    }
  }
  return list;
}

// Whether a file path of the profile stays inside the data folder: a
// relative path (the core runs in the data folder) or an absolute one under
// it, once "." and ".." are resolved on the text, and with no symbolic link
// on the way below the data folder. Empty means the core's default place.
bool insideDataDir(const std::string& path, const std::string& dataDir) {
  namespace fs = std::filesystem;
  if (path.empty()) return true;
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(dataDir.empty() ? "." : dataDir), ec).lexically_normal();
  if (ec) return false;
  fs::path p(path);
  fs::path full = (p.is_absolute() ? p : base / p).lexically_normal();
  // Below the folder: the folder's components, then at least one more.
  auto b = base.begin(), f = full.begin();
  for (; b != base.end() && !b->empty(); ++b, ++f) {
    if (f == full.end() || *f != *b) return false;
  }
  fs::path at = base;
  bool any = false;
  for (; f != full.end(); ++f) {
    if (f->empty() || *f == "." || *f == "..") return false;
    any = true;
    at /= *f;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
  }
  return any;
}

// Removes every spelling of obj's file member `name` when any of them names
// a file outside the data folder.
void dropPathOutside(const JSONView& doc, JSONEdits& edits, JSONView::Node obj, std::string_view name,
                     const std::string& dataDir) {
  if (doc.type(obj) != JSONView::Type::Object) return;
  for (JSONView::Node path : membersNamed(doc, obj, name)) {
    if (doc.type(path) == JSONView::Type::String && !insideDataDir(doc.string(path), dataDir)) {
      edits.object(obj).removed.emplace_back(name);
      return;
    }
  }
}

// experimental: the agent's own clash_api; no v2ray_api, no debug listener,
// no cache file outside the data folder, under any spelling the core takes
// for these names. An experimental member that is no object goes (a null
// after the object would take the controller away).
void patchExperimental(const JSONView& doc, JSONEdits& edits, const std::string& controllerAddr,
                       const std::string& secret, const std::string& mode, const std::string& dataDir) {
  Json clashAPI = Json{{"external_controller", controllerAddr},
                       {"secret", secret},
                       {"default_mode", mode == "global" ? "global" : "rule"}};
  std::optional<JSONView::Node> last;
  for (JSONView::Node key : keysNamed(doc, 0, "experimental")) {
    const JSONView::Node exp = key + 1;
    if (doc.type(exp) != JSONView::Type::Object) {
      edits.dropped.insert(key);
      continue;
    }
    last = exp;
    auto& e = edits.object(exp);
    e.removed.emplace_back("clash_api");
    e.removed.emplace_back("v2ray_api");
    for (JSONView::Node debug : membersNamed(doc, exp, "debug")) {
      if (doc.type(debug) == JSONView::Type::Object) edits.object(debug).removed.emplace_back("listen");
    }
    for (JSONView::Node cache : membersNamed(doc, exp, "cache_file"))
      dropPathOutside(doc, edits, cache, "path", dataDir);
  }
  if (!last) {
    edits.object(0).set.emplace_back("experimental", Json{{"clash_api", std::move(clashAPI)}});
    return;
  }
  edits.object(*last).set.emplace_back("clash_api", std::move(clashAPI));
}

void patchLog(const JSONView& doc, JSONEdits& edits, const std::string& dataDir) {
  for (JSONView::Node log : membersNamed(doc, 0, "log")) dropPathOutside(doc, edits, log, "output", dataDir);
}

// A direct inbound with an override address or port forwards whatever
// reaches its port to that address: a port forward into the home network
// chosen by the provider.
bool isPortForward(const JSONView& doc, JSONView::Node inbound, const std::optional<JSONView::Node>& type) {
  return type && doc.stringIs(*type, "direct") &&
         (!keysNamed(doc, inbound, "override_address").empty() || !keysNamed(doc, inbound, "override_port").empty());
}

// Whether the router's kernel gives a new interface IPv6: then the TUN gets
// an IPv6 address too, and with it the IPv6 default route, so the home's
// IPv6 connections go through the tunnel instead of around it. Where IPv6 is
// off (or not built in), sing-box could not add the address and would not
// start at all.
bool routerHasIPv6() {
  auto flag = readFile(sysPath("/proc/sys/net/ipv6/conf/default/disable_ipv6"));
  return flag && trimSpace(*flag) == "0";
}

// The TUN's addresses: IPv4, and a unique-local IPv6 one where the router has IPv6.
Json tunAddresses() {
  Json addresses = Json::array({"172.19.0.1/30"});
  if (routerHasIPv6()) addresses.push_back("fdfe:dcba:9876::1/126");
  return addresses;
}

void patchInbounds(const JSONView& doc, JSONEdits& edits, const Json& exclusions) {
  auto inbounds = memberNamed(doc, 0, "inbounds", JSONView::Type::Array);
  bool anyTun = false;
  if (inbounds) {
    for (JSONView::Node in = *inbounds + 1; in < doc.end(*inbounds); in = doc.end(in)) {
      auto type = memberNamed(doc, in, "type", JSONView::Type::String);
      if (isPortForward(doc, in, type)) {
        edits.dropped.insert(in);
        continue;
      }
      if (!type || !doc.stringIs(*type, "tun")) continue;
      anyTun = true;
      auto& e = edits.object(in);
      e.removed.emplace_back("inet4_address");
      e.removed.emplace_back("inet6_address");  // the addresses are the agent's: tunAddresses()
      e.set.emplace_back("interface_name", "kv-tun");
      e.set.emplace_back("address", tunAddresses());
      e.set.emplace_back("stack", "system");
      e.set.emplace_back("auto_route", true);
      e.set.emplace_back("strict_route", false);
      e.set.emplace_back("route_exclude_address", exclusions);
    }
  }
  if (anyTun) return;
  Json tun = Json{
      {"type", "tun"},      {"tag", "tun-in"},       {"interface_name", "kv-tun"},          {"address", tunAddresses()},
      {"auto_route", true}, {"strict_route", false}, {"route_exclude_address", exclusions}, {"stack", "system"},
      {"sniff", true}};
  if (inbounds) {
    edits.appended[*inbounds].push_back(std::move(tun));
  } else {
    edits.object(0).set.emplace_back("inbounds", Json::array({std::move(tun)}));
  }
}

void patchRoute(const JSONView& doc, JSONEdits& edits) {
  Json direct = Json::array();
  for (std::string_view d : kDirectSuffixes) direct.push_back(std::string(d));
  std::vector<std::pair<std::string, Json>> set = {
      {"auto_detect_interface", true},
      {"default_mark", 255},
      {"rules", Json::array({
                    Json{{"protocol", "dns"}, {"outbound", "dns-out"}},
                    Json{{"ip_is_private", true}, {"outbound", "direct"}},
                    Json{{"domain_suffix", std::move(direct)}, {"outbound", "direct"}},
                })},
  };
  auto route = memberNamed(doc, 0, "route", JSONView::Type::Object);
  if (!route) {
    Json fresh = Json::object();
    for (auto& [k, v] : set) fresh[k] = std::move(v);
    edits.object(0).set.emplace_back("route", std::move(fresh));
    return;
  }
  auto& e = edits.object(*route);
  e.removed.emplace_back("rule_set");
  for (auto& kv : set) e.set.push_back(std::move(kv));
}

void patchDNS(const JSONView& doc, JSONEdits& edits) {
  auto dns = memberNamed(doc, 0, "dns", JSONView::Type::Object);
  if (!dns) return;
  auto servers = memberNamed(doc, *dns, "servers", JSONView::Type::Array);
  if (!servers) return;
  for (JSONView::Node s = *servers + 1; s < doc.end(*servers); s = doc.end(s)) {
    auto addr = memberNamed(doc, s, "address", JSONView::Type::String);
    if (!addr) continue;
    const std::string a = doc.string(*addr);
    for (std::string_view plain : kPlainResolvers) {
      if (a.find(plain) != std::string::npos) {
        edits.object(s).set.emplace_back("address", std::string(plain));
        break;
      }
    }
  }
}

// DNS answers IPv4 only unless the profile chooses a strategy of its own:
// not every server of a provider carries IPv6, and a home device that gets
// an IPv6 address for a name would try it first through the tunnel.
void patchDNSStrategy(const JSONView& doc, JSONEdits& edits) {
  const std::vector<JSONView::Node> all = membersNamed(doc, 0, "dns");
  if (all.empty()) {
    edits.object(0).set.emplace_back("dns", Json{{"strategy", "ipv4_only"}});
    return;
  }
  if (doc.type(all.back()) != JSONView::Type::Object) return;
  // The core merges every spelling of "dns" into one: a strategy in any of them counts.
  for (JSONView::Node dns : all) {
    if (!keysNamed(doc, dns, "strategy").empty()) return;
  }
  edits.object(all.back()).set.emplace_back("strategy", "ipv4_only");
}

Result<JSONView> decodeObject(std::string_view text) {
  auto doc = JSONView::parse(text);
  if (!doc) return fail(doc.error());
  if (doc->type(0) != JSONView::Type::Object)
    return fail("json: cannot unmarshal " + std::string(typeName(doc->type(0))) + " into an object");
  return doc;
}

}  // namespace

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(gResolverMu);
  gResolver = std::move(resolver);
}

void setHostLookupBudget(std::chrono::milliseconds budget) {
  std::lock_guard lock(gResolverMu);
  gLookupBudget = budget.count() > 0 ? budget : kDefaultLookupBudget;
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
  if (keysNamed(*doc, 0, "outbounds").empty()) return fail("в конфиге sing-box отсутствует секция outbounds");
  return {};
}

Result<std::string> PatchSingboxJSON(std::string_view profile, const std::string& controllerAddr,
                                     const std::string& secret, const std::string& mode, const std::string& dataDir) {
  auto doc = decodeObject(profile);
  if (!doc) return fail(doc.error());
  JSONEdits edits;
  patchExperimental(*doc, edits, controllerAddr, secret, mode, dataDir);
  patchLog(*doc, edits, dataDir);
  patchInbounds(*doc, edits, exclusionList(*doc));
  patchRoute(*doc, edits);
  patchDNS(*doc, edits);
  dropOtherSpellings(*doc, edits);
  patchDNSStrategy(*doc, edits);
  std::string out;
  // Twice the input holds any profile of ordinary shape, so the text is not
  // copied while it grows; pages reserved but never written cost nothing.
  out.reserve(std::min(kMaxPatchedBytes, profile.size() * 2 + (64u << 10)));
  if (auto st = writePretty(*doc, edits, out, kMaxPatchedBytes); !st) return fail(st.error());
  return out;
}

}  // namespace kv
