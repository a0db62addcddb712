#include "api/site_guard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

#include "core/files.h"
#include "core/fs_root.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"

namespace kv::api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" with a default port; IPv6 literals keep their brackets.
std::pair<std::string, std::string> hostPort(std::string_view authority, std::string_view defaultPort) {
  std::string a(authority);
  std::string host = a, port(defaultPort);
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close != std::string::npos) {
      host = a.substr(0, close + 1);
      if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  return {lower(host), port};
}

bool isIPv6Literal(std::string_view text) {
  // A zone ("fe80::1%eth0") is not part of the address.
  std::string addr(text.substr(0, text.find('%')));
  in6_addr parsed{};
  return inet_pton(AF_INET6, addr.c_str(), &parsed) == 1;
}

bool isIPv4Literal(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Lower case, without the one trailing dot of a fully qualified name.
std::string canonicalName(std::string_view name) {
  std::string out = lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A name under suffix (".lan"), not the suffix's own name.
bool isUnder(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace

bool isCrossSiteWrite(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  std::string value;
  bool present = false;
  for (const auto& [k, v] : req.headers) {
    if (lower(k) == "origin") {
      value = v;
      present = true;
      break;
    }
  }
  if (!present) return false;
  std::string o = lower(value);
  std::string defaultPort;
  if (o.rfind("http://", 0) == 0) {
    o = o.substr(7);
    defaultPort = "80";
  } else if (o.rfind("https://", 0) == 0) {
    o = o.substr(8);
    defaultPort = "443";
  } else {
    return true;  // "null" and anything else that names no site of ours
  }
  if (auto slash = o.find('/'); slash != std::string::npos) o.resize(slash);
  std::string host = req.header("Host");
  if (host.empty()) return true;
  return hostPort(o, defaultPort) != hostPort(host, "80");
}

bool isForeignHost(std::string_view host, std::string_view ownName, const HomeNames& extra) {
  if (host.empty()) return false;  // HTTP/1.0 without Host
  if (host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string_view::npos || !isIPv6Literal(host.substr(1, close - 1));
  }
  // An IPv6 literal without brackets (and so without a port).
  if (std::count(host.begin(), host.end(), ':') > 1) return !isIPv6Literal(host);
  const std::string name = canonicalName(host.substr(0, host.rfind(':')));
  if (name.empty()) return false;  // names nothing a page could have resolved
  if (isIPv4Literal(name) || name == "localhost") return false;
  if (name.find('.') == std::string::npos) return false;  // "router", "openwrt"
  static constexpr std::array<std::string_view, 7> kHomeSuffixes = {".lan",       ".local", ".home.arpa",  ".internal",
                                                                    ".localhost", ".home",  ".localdomain"};
  for (auto suffix : kHomeSuffixes) {
    if (isUnder(name, suffix)) return false;
  }
  // Exactly these: their owners' DNS answers them with the router's address
  // on the routers' own networks.
  static constexpr std::array<std::string_view, 7> kVendorNames = {
      "my.keenetic.net", "router.asus.com", "www.asusrouter.com", "routerlogin.net",
      "tplinkwifi.net",  "miwifi.com",      "console.gl-inet.com"};
  if (std::find(kVendorNames.begin(), kVendorNames.end(), name) != kVendorNames.end()) return false;
  for (const auto& domain : extra.domains) {
    if (isUnder(name, "." + domain)) return false;
  }
  if (std::find(extra.hosts.begin(), extra.hosts.end(), name) != extra.hosts.end()) return false;
  const std::string own = canonicalName(ownName);
  return own.empty() || name != own;
}

std::string homeDomain(std::string_view dhcpDomain) {
  const std::string domain = canonicalName(dhcpDomain);
  if (domain.empty() || domain.front() == '.' || domain.find("..") != std::string::npos) return "";
  const bool hostChars = std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
  });
  if (!hostChars) return "";
  if (domain.find('.') == std::string::npos && domain != "lan" && domain != "home" && domain != "localdomain") {
    return "";
  }
  return domain;
}

std::vector<std::string> resolvConfDomains(std::string_view resolvConf) {
  std::vector<std::string> domains;
  std::istringstream in{std::string(resolvConf)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword != "search" && keyword != "domain") continue;
    domains.clear();  // the last such line counts
    for (std::string domain; words >> domain;) {
      if (domain.front() == '#' || domain.front() == ';') break;
      domains.push_back(domain);
    }
  }
  return domains;
}

HomeNames readHomeNames(const std::vector<std::string>& allowHosts) {
  HomeNames names;
  for (const auto& host : allowHosts) {
    if (std::string name = canonicalName(host); !name.empty()) names.hosts.push_back(std::move(name));
  }
  std::vector<std::string> dhcpDomains;
  const std::string platform = DetectPlatform();
  if (platform == "openwrt") {
    // dnsmasq's "domain" option: the suffix it gives the LAN's names.
    if (auto uci = proc::lookPath("uci")) {
      auto out = proc::runStdout({*uci, "get", "dhcp.@dnsmasq[0].domain"});
      if (out.status) dhcpDomains.emplace_back(trimSpace(out.output));
    }
  } else if (platform == "keenetic" || platform == "asus" || platform == "entware") {
    // On these the router is the LAN's DHCP server, and its own resolv.conf
    // names the domain it hands out. A plain Linux host takes its search line
    // from the upstream network's DHCP ("fritz.box" from a FRITZ!Box): a name
    // someone else chose, so it is never trusted there.
    if (auto conf = readFile(sysPath("/etc/resolv.conf"))) dhcpDomains = resolvConfDomains(*conf);
  }
  for (const auto& domain : dhcpDomains) {
    if (std::string home = homeDomain(domain); !home.empty()) names.domains.push_back(std::move(home));
  }
  return names;
}

std::string localHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace kv::api
