// The parts of the sing-box patch that differ between releases: the
// special outbounds, the direct outbound the fixed rules name, and the DNS
// servers in the legacy or the typed form. The table in singbox_dialect.h
// says which form a release reads.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/json_util.h"
#include "core/json_view.h"
#include "subscription/singbox_dialect.h"

namespace kv {

struct OutboundPlan {
  std::string directTag;                 // what the fixed direct rules name
  std::optional<std::string> mainGroup;  // the selector global mode goes through
  std::set<std::string> dropped;         // tags of the outbounds that go
};

// Drops the "dns" outbounds where rule actions replace them (and their tags
// from the groups), adds "dns-out" where the release routes DNS to it, and
// adds a direct outbound when the profile has none.
OutboundPlan patchOutbounds(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect);

// The DNS servers: an encrypted server on a known resolver becomes the
// plain one (in either form), and from the typed-server releases on every
// legacy server is written in the typed form. Returns the server outbound
// names should be resolved by (route.default_domain_resolver), when the
// release reads one and the profile needs it.
std::optional<std::string> patchDNSServers(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect);

}  // namespace kv
