// The API has no login, so it guards against what a web page visited by
// someone on the home network could make their browser do:
//  - a cross-site write: a page of another site posting to the router;
//  - DNS rebinding: a page whose own name the attacker re-points at the
//    router's address, making its requests same-origin (Origin and Host both
//    name the attacker's site).
// Both are refused with 403 and the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"

namespace kv::api {

// Names of the router that this home network uses beyond the built-in ones,
// found at start-up: lower case, without a trailing dot.
struct HomeNames {
  std::vector<std::string> domains;  // names under these (the router's DHCP domain)
  std::vector<std::string> hosts;    // these exact names (-allow-host)
};

// A state-changing request (any method but GET and HEAD) whose Origin header
// names another host or port than its Host header.
bool isCrossSiteWrite(const Request& req);

// Whether a Host header value names a DNS name that no home network uses for
// its router. Accepted: no Host at all, IPv4 and IPv6 literals (with or
// without a port, IPv6 in brackets), "localhost", single-label names
// ("router"), names under .lan, .local, .home.arpa, .internal, .localhost,
// .home and .localdomain (none of them delegated in public DNS, so no outside
// site can be served under them), the names that routers' own DNS answers
// for their web interface (my.keenetic.net, router.asus.com, ...: domains of
// the router makers), ownName, the machine's own host name, and the names of
// `extra`. Names compare ignoring ASCII case, and a trailing dot names the
// same name. A public top-level domain (".box") is never a home suffix:
// anyone can register a name there and point it at the router.
bool isForeignHost(std::string_view host, std::string_view ownName, const HomeNames& extra = {});

// The router's DHCP domain as a home domain: lower case, without a trailing
// dot; "" when it cannot serve as one. A single label is a top-level domain:
// only "lan", "home" and "localdomain" are kept, as any other could be a
// public one whose every name would then pass.
std::string homeDomain(std::string_view dhcpDomain);
// The domains of the last "search" or "domain" line of a resolv.conf, as
// the resolver reads them.
std::vector<std::string> resolvConfDomains(std::string_view resolvConf);

// The names to accept beyond the built-in ones, read once: the router's
// DHCP domain (on OpenWrt `uci get dhcp.@dnsmasq[0].domain`; on Keenetic,
// ASUS and other Entware routers the search or domain line of
// /etc/resolv.conf under the file-system root; none on plain Linux, whose
// resolv.conf comes from the upstream network) and the names given with
// -allow-host.
HomeNames readHomeNames(const std::vector<std::string>& allowHosts);

// The machine's host name as the system reports it now.
std::string localHostName();

}  // namespace kv::api
