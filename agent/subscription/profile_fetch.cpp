/*
 * Tries each candidate URL in order with the caller's headers, a 20 s timeout and a 4 MiB body
 * cap, and returns the first answer that arrives, has status 200 and passes `validate`. A
 * transport error, another status or a failed check moves on to the next candidate, and the error
 * of the last failed one is returned.
 */
#include "subscription/profile_fetch.h"

#include "core/http_client.h"
#include "core/redact.h"
#include "subscription/sub_info.h"

namespace kv {

Result<FetchedProfile> fetchProfile(const ProfileFetch& f) {
  // This error is returned only when `candidates` is empty.
  Error last("нет адреса подписки");
  for (const std::string& url : f.candidates) {
    http::Request req;
    req.url = url;
    req.headers = f.headers;
    req.timeoutMs = kProfileTimeoutMs;
    req.maxBody = kProfileCap;
    req.captureHeaders = {kSubInfoHeader};
    auto resp = http::perform(req);
    // Error texts name the server only: the link's path holds the token.
    if (!resp) {
      last = f.prefixTransportErrorWithURL ? resp.error().wrap(urlOrigin(url)) : resp.error();
      continue;
    }
    if (resp->status != 200) {
      last = Error("HTTP " + std::to_string(resp->status) + " от " + urlOrigin(url), http::answerKind(resp->status));
      continue;
    }
    if (auto ok = f.validate(resp->body); !ok) {
      last = ok.error();
      continue;
    }
    FetchedProfile fetched{std::move(resp->body), url, std::nullopt};
    // Each captured header's value is parsed in turn, so the last one decides `subInfo`.
    for (const auto& [name, value] : resp->headers) fetched.subInfo = parseSubInfo(value);
    return fetched;
  }
  return fail(last);
}

}  // namespace kv
