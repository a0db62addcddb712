// The "subscription-userinfo" header that subscription servers send with a
// profile ("upload=1; download=2; total=3; expire=4", the Clash clients'
// convention): what the account has used, its quota and its end.
#pragma once

#include <optional>
#include <string_view>

#include "core/state.h"

namespace kv {

inline constexpr const char* kSubInfoHeader = "subscription-userinfo";
// Longer header values are ignored whole: no server needs more.
inline constexpr size_t kSubInfoMaxLength = 512;

// Reads the fields separated by ";" (names in any case, blanks around
// names, "=" and values allowed). Each field is optional; a value that is
// not a plain decimal number, or does not fit 63 bits, is ignored, and so is
// an unknown name. nullopt when no field is usable or the value is longer
// than kSubInfoMaxLength.
std::optional<SubInfo> parseSubInfo(std::string_view header);

}  // namespace kv
