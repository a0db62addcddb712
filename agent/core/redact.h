// Error texts are stored (last_error), shown by the API to anyone on the home
// network and logged, while subscription links carry the account's token in
// their path or query. Every URL that goes into an error text passes through
// here first and keeps only what names the server: scheme, host and port.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// "https://user:pw@host:8443/s/TOKEN/router?x=1#f" -> "https://host:8443".
// Text without "://" is cut the same way at its first "/", "?" or "#".
std::string urlOrigin(std::string_view url);

// The text with every http:// or https:// URL in it (scheme matched in any
// case, the URL running to the next blank, quote or angle bracket) cut to its
// origin; all other text stays as it is.
std::string redactURLs(std::string_view text);

}  // namespace kv
