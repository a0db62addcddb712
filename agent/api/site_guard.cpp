#include "api/site_guard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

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

bool isForeignHost(std::string_view host, std::string_view ownName) {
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
  static constexpr std::array<std::string_view, 5> kHomeSuffixes = {".lan", ".local", ".home.arpa", ".internal",
                                                                    ".localhost"};
  for (auto suffix : kHomeSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return false;
  }
  const std::string own = canonicalName(ownName);
  return own.empty() || name != own;
}

std::string localHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace kv::api
