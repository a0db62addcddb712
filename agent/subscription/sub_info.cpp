/*
 * Turns a subscription-userinfo header value into a SubInfo by splitting it on ";", lowercasing
 * each trimmed name and keeping only the four known names whose values are plain decimal numbers
 * that fit a long long.
 */
#include "subscription/sub_info.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace kv {

namespace {

std::optional<long long> wholeNumber(std::string_view v) {
  // At most 19 digits always fits the unsigned parse, so only the long long limit is left to
  // check: "9999999999999999999" parses but is over 9223372036854775807 and goes.
  if (v.empty() || v.size() > 19) return std::nullopt;
  for (char c : v) {
    // Signs, blanks and points are refused here, so "-1" or "1.5" are not numbers.
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  return static_cast<long long>(n);
}

}  // namespace

std::optional<SubInfo> parseSubInfo(std::string_view header) {
  if (header.size() > kSubInfoMaxLength) return std::nullopt;
  SubInfo info;
  bool any = false;
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // Without a ";" the rest is the last part; a trailing ";" leaves an empty header and ends the
    // loop.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const size_t eq = part.find('=');
    // Empty parts from ";;" and parts without "=" are skipped.
    if (eq == std::string_view::npos) continue;
    std::string name(trimSpace(part.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value = wholeNumber(trimSpace(part.substr(eq + 1)));
    if (!value) continue;
    // A repeated name overwrites the earlier value: "total=1; total=2" gives 2.
    std::optional<long long>* field = name == "upload"     ? &info.upload
                                      : name == "download" ? &info.download
                                      : name == "total"    ? &info.total
                                      : name == "expire"   ? &info.expire
                                                           : nullptr;
    if (field == nullptr) continue;
    *field = *value;
    any = true;
  }
  if (!any) return std::nullopt;
  return info;
}

}  // namespace kv
