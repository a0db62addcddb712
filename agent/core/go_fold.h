// Names matched the way the proxy cores' Go JSON decoder matches object
// members to its fields: ignoring case under Unicode simple case folding
// (strings.EqualFold). For an ASCII name that folding adds exactly two
// letters beyond the other ASCII case: "ſ" (U+017F) for s and the Kelvin
// sign (U+212A) for k; no other character folds to an ASCII letter
// (U+0130 and U+0131 fold only under the Turkic rules, which Go leaves out).
#pragma once

#include <string_view>

namespace kv {

// Whether the decoded member name `name` (UTF-8) is taken for `asciiName`.
bool foldsTo(std::string_view name, std::string_view asciiName);

}  // namespace kv
