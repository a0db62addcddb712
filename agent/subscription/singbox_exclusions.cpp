#include "subscription/singbox_exclusions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/text.h"
#include "subscription/singbox_members.h"
#include "subscription/singbox_profile.h"

namespace kv {

namespace {

constexpr std::array<std::string_view, 6> kFixedExclusions = {"127.0.0.0/8",    "10.0.0.0/8",   "172.16.0.0/12",
                                                              "192.168.0.0/16", "77.88.8.8/32", "77.88.8.1/32"};

// At most this many lookups run at once, and all of a patch's lookups
// together get one time budget: a name not answered by then is a failed
// lookup (its outbound adds no exclusion entry).
constexpr size_t kMaxParallelLookups = 8;
constexpr std::chrono::milliseconds kDefaultLookupBudget{10000};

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

}  // namespace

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

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(gResolverMu);
  gResolver = std::move(resolver);
}

void setHostLookupBudget(std::chrono::milliseconds budget) {
  std::lock_guard lock(gResolverMu);
  gLookupBudget = budget.count() > 0 ? budget : kDefaultLookupBudget;
}

}  // namespace kv
