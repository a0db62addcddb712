// Reads the mapping key of a YAML line that starts at the first column, the
// way a YAML parser reads a top-level key: plain, single- or double-quoted
// (escapes decoded), blanks before the colon, node properties (an anchor, a
// tag) in front, and the explicit "? key" / ": value" form. Only the line
// itself is looked at; implicit keys never span lines in YAML.
#pragma once

#include <string>
#include <string_view>

namespace kv {

struct TopLevelLine {
  enum class Kind {
    Other,          // no mapping key: comment, directive, document marker, list entry, flow collection, no colon
    Key,            // "key: value" (key decoded)
    ExplicitKey,    // "? key" (key decoded); the value follows on a ": value" line
    ExplicitValue,  // ": value", the value of the last explicit key
    Unreadable,     // a key whose text cannot be known from the line: an alias, a
                    // tag other than the string tags, a bad escape, "?" with the key below
  };
  Kind kind = Kind::Other;
  std::string key;
};

// `line` starts at the first column (no leading blank) and holds no line break.
TopLevelLine readTopLevelLine(std::string_view line);

}  // namespace kv
