// The top-level entries of a YAML profile as libyaml's event parser reads
// them (the proxy core's own reader is a port of libyaml: both see the same
// keys, line breaks and explicit keys). Only the first document counts, as
// for the core.
//
// libyaml's marks count characters; the entries here are byte ranges of the
// text, ready to be cut out of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kv {

struct YAMLTopEntry {
  // The key's text: a scalar's value (escapes resolved), or the scalar an
  // alias stands for.
  std::string key;
  // False when the key is no plain string: a collection, an alias of one, or
  // a scalar with a tag other than the string tags (!!binary hides its text).
  bool textKey = true;
  // The whole entry: from the start of the key's line ("? " included) to
  // after the line break that ends its value (or the start of the next
  // entry's line, when the value ends there).
  size_t begin = 0, end = 0;

  // The value's shape, for entries the patch writes into.
  enum class Shape { Null, Scalar, Alias, BlockSequence, FlowSequence, BlockMapping, FlowMapping };
  Shape shape = Shape::Null;
  // A collection: the byte just after its opening (past "[" or "{" in flow
  // style). A block sequence: where its first item's node starts (after the
  // "- "), or npos when it has none.
  size_t opened = 0;
  size_t firstItem = std::string::npos;
  // A scalar value: its own bytes ("~" of "rules: ~"; empty when there is
  // no value at all).
  size_t scalarBegin = 0, scalarEnd = 0;
};

struct YAMLTopLevel {
  // Whether the first document has a root mapping; without one (an empty
  // stream, comments only, an empty document) the profile has no entries.
  bool hasRoot = false;
  // Where lines that belong to the root mapping can go in front of its first
  // entry: the start of the text when nothing but comments and blank lines
  // come before it, else the start of the first entry's line.
  size_t headAt = 0;
  std::vector<YAMLTopEntry> entries;
};

// `text` is UTF-8 without a byte-order mark. Fails with a readable text
// (libyaml's problem with its line and column, counted from 1) when the
// first document is no valid YAML, uses an alias of an anchor not defined
// before it, or has a root that is not a block mapping starting at the
// first column (a root the agent's own lines could not join).
Result<YAMLTopLevel> readYAMLTopLevel(std::string_view text);

// A node's tag (libyaml's, null when it has none) leaves it plain text: no
// tag, the non-specific "!", or !!str.
bool isYAMLStringTag(const unsigned char* tag);

}  // namespace kv
