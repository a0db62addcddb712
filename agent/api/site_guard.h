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

#include "api/http_types.h"

namespace kv::api {

// A state-changing request (any method but GET and HEAD) whose Origin header
// names another host or port than its Host header.
bool isCrossSiteWrite(const Request& req);

// Whether a Host header value names a DNS name that no home network uses for
// its router. Accepted: no Host at all, IPv4 and IPv6 literals (with or
// without a port, IPv6 in brackets), "localhost", single-label names
// ("router"), names under .lan, .local, .home.arpa, .internal and
// .localhost, and ownName, the machine's own host name. Names compare
// ignoring ASCII case, and a trailing dot names the same name.
bool isForeignHost(std::string_view host, std::string_view ownName);

// The machine's host name as the system reports it now.
std::string localHostName();

}  // namespace kv::api
