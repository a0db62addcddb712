// The next step a user can take after a failure, in Russian, sent beside the
// error text: the error replies keep their texts, and those the user meets
// gain a "hint" (what happened, in plain words, and what to do) and, where
// the text ends in the HTTP client's own English, a "detail" naming that
// part, so the panel can keep it out of its first line.
#pragma once

#include <string>

#include "api/http_types.h"
#include "core/error.h"

namespace kv::api {

// Who failed to answer, or refused: the next step differs.
enum class Peer {
  Pairing,       // the provisioning service exchanging a code
  Subscription,  // the subscription download
  Mirror,        // the update mirror
  IPCheck,       // the IP-check service
  Core,          // the proxy core and its controller
};

// What the hint depends on besides the error.
struct HintContext {
  bool clockUnset = false;  // the router's clock is before this build's time (no NTP yet)
  bool caMissing = false;   // no CA bundle: every HTTPS check fails
};

// The hint for a failure of `peer` with this cause, or "" when there is
// none to give.
std::string hintFor(const Error& cause, Peer peer, const HintContext& context);

// The technical part of `text`: the cause's detail (the HTTP client's
// English) when `text` ends with it; else "".
std::string detailOf(const std::string& text, const Error& cause);

// {"error": text} with "hint" and "detail" where they apply.
void writeFailure(Response& res, int status, const std::string& text, const Error& cause, Peer peer,
                  const HintContext& context);

}  // namespace kv::api
