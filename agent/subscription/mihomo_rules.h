// Where the user's extra rules go into a mihomo profile: ahead of the
// profile's own rules (so its final MATCH stays last), written the way the
// profile writes its list, so the core reads each as an item of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "subscription/yaml_top_level.h"

namespace kv {

// Text to put in place of the profile's bytes [at, end) (end == at: put in).
struct TextInsert {
  size_t at = 0, end = 0;
  std::string text;
};

// `top` is readYAMLTopLevel of `profile`; `rules` is not empty. The first
// top-level "rules" entry takes them:
//   - a block sequence: one "- rule" line each in front of its first item,
//     at that item's column (PyYAML writes items at the key's column, Go's
//     yaml.v3 four blanks in, most others two);
//   - no value ("rules:", a comment after it): items two blanks in below
//     the key's line; "~" or null: the entry written anew with them;
//   - a flow sequence ("rules: [...]"): quoted items right after its "[".
// A profile without rules gets a "rules:" entry of them after its last
// entry. Fails, with a Russian text, on a value that is no list (a text, an
// alias, a mapping), which the core would not read as rules either.
Result<TextInsert> placeExtraRules(std::string_view profile, const YAMLTopLevel& top,
                                   const std::vector<std::string>& rules);

}  // namespace kv
