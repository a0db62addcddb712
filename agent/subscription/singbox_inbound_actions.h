// An inbound's legacy fields (sniff, sniff_timeout, sniff_override_destination,
// domain_strategy, udp_disable_domain_unmapping) as the routing rule actions
// that replace them from sing-box 1.11 on, and those rules read back from a
// profile patched before, so a second patch writes the same table.
#pragma once

#include <vector>

#include "core/json_util.h"
#include "core/json_view.h"
#include "subscription/singbox_dialect.h"

namespace kv {

struct InboundRules {
  std::vector<Json> sniff;    // before the table's own sniff action (the first sniff wins)
  std::vector<Json> options;  // after the DNS hijack: resolve and route-options
};

// For each inbound (dropped ones excepted): removes the legacy fields and
// adds the rules that do what they did. An inbound without a tag that
// needs a rule gets one ("kv-in-<position>").
void moveLegacyInboundFields(const JSONView& doc, JSONEdits& edits, const SingboxDialect& dialect,
                             const std::vector<JSONView::Node>& inbounds, InboundRules& rules);

// The inbound-scoped option rules of the profile's routing table (an
// inbound item and a sniff, resolve or route-options action with options
// of the kinds written above), kept where the patch rewrites the table.
void keepInboundRules(const JSONView& doc, InboundRules& rules);

}  // namespace kv
