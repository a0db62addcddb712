#include "core/redact.h"

#include <strings.h>

namespace kv {

namespace {

constexpr std::string_view kSeparator = "://";

bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Where a URL that starts at text[0] ends.
size_t urlLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && !endsURL(text[n])) ++n;
  return n;
}

bool startsWithScheme(std::string_view text, std::string_view scheme) {
  return text.size() >= scheme.size() && strncasecmp(text.data(), scheme.data(), scheme.size()) == 0;
}

}  // namespace

std::string urlOrigin(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  if (size_t sep = url.find(kSeparator); sep != std::string_view::npos) {
    scheme = url.substr(0, sep + kSeparator.size());
    rest = url.substr(sep + kSeparator.size());
  }
  // The authority ends where the path, query or fragment begins; a backslash
  // counts too, as some parsers read it as a slash.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(scheme);
  out.append(authority);
  return out;
}

std::string redactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (startsWithScheme(rest, "http://") || startsWithScheme(rest, "https://")) {
      size_t n = urlLength(rest);
      out += urlOrigin(rest.substr(0, n));
      i += n;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace kv
