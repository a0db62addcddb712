// A compact, read-only JSON document for large documents from outside (the
// sing-box profile): it keeps the text it was parsed from and one 8-byte
// node per value, object keys included, instead of a tree of allocated
// values. A 4 MiB profile costs a few MiB of nodes where a nlohmann::json
// tree costs tens of MiB (over 100 MiB for a hostile shape such as [{},{},...]).
//
// The document is written back out through writePretty, with a few edits
// (members removed or set, elements appended) applied on the way, so the
// patched document never exists as a tree either.
//
// Parsing follows RFC 8259 strictly (one value, no trailing commas, no
// comments; a UTF-8 byte-order mark in front is skipped) with two leniencies
// of the cores' own Go decoder: invalid UTF-8 and lone surrogate escapes in
// strings are accepted and written out as U+FFFD. Nesting deeper than
// maxDepth and numbers beyond the double range are errors.
//
// Small documents from outside (request bodies, controller answers) are read
// through the same view: their cost stays a few bytes a value whatever their
// shape, and a bound on the number of values caps it outright.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace kv {

class JSONView {
 public:
  enum class Type : uint8_t { Null, False, True, Number, String, Array, Object };
  using Node = uint32_t;  // index of a value; the root is 0

  struct Limits {
    int maxDepth = kMaxJSONDepth;
    // More values than this (object keys count) is an error.
    size_t maxValues = SIZE_MAX;
    // Read the first value and stop there, whatever follows it (as a reader
    // of the first value of a stream does); otherwise only blanks may follow.
    bool firstValueOnly = false;
  };

  // The text must stay alive and unchanged as long as the view is used.
  static Result<JSONView> parse(std::string_view text, int maxDepth = kMaxJSONDepth);
  static Result<JSONView> parse(std::string_view text, const Limits& limits);

  Type type(Node n) const { return static_cast<Type>(nodes_[n].posType >> kTypeShift); }
  // The value's bytes in the text: a string with its quotes, a number's
  // literal, "true"...; for arrays and objects only the opening bracket.
  std::string_view token(Node n) const;
  // One past the last node of n's subtree. The children of an array (or the
  // key, value, key, value... of an object) are c = n + 1, c = end(c), ...
  // while c < end(n).
  Node end(Node n) const { return isContainer(n) ? nodes_[n].aux : n + 1; }

  // A string's text: escapes resolved, invalid UTF-8 and lone surrogates
  // replaced by U+FFFD. Appends to out.
  void appendString(Node n, std::string& out) const;
  std::string string(Node n) const {
    std::string s;
    appendString(n, s);
    return s;
  }
  bool stringIs(Node n, std::string_view s) const;
  // A number's value as the nearest double.
  double number(Node n) const;
  // An integer literal (no fraction, no exponent) that fits 64 bits, as a
  // typed decoder reads it into an integer field; nullopt for any other value.
  std::optional<long long> integer(Node n) const;
  // The value as a tree, for the few small values a caller wants whole.
  OrderedJson toJSON(Node n) const;

  // The value of the last member of object `obj` named `key` (a later
  // duplicate replaces an earlier one, as for every JSON decoder we meet).
  std::optional<Node> member(Node obj, std::string_view key) const;
  // The member's value when it is of type t.
  std::optional<Node> member(Node obj, std::string_view key, Type t) const;

  size_t nodeCount() const { return nodes_.size(); }

  // Calls f(key node, value node) for each member of an object, in order.
  template <class F>
  void forEachMember(Node obj, F&& f) const {
    if (type(obj) != Type::Object) return;
    for (Node k = obj + 1; k < end(obj); k = end(k + 1)) f(k, k + 1);
  }
  // Calls f(element node) for each element of an array, in order.
  template <class F>
  void forEachElement(Node arr, F&& f) const {
    if (type(arr) != Type::Array) return;
    for (Node e = arr + 1; e < end(arr); e = end(e)) f(e);
  }

 private:
  friend class JSONViewParser;
  friend class JSONViewWriter;
  static constexpr int kTypeShift = 29;
  static constexpr uint32_t kPosMask = (1u << kTypeShift) - 1;
  // String flags in aux, above the token length.
  static constexpr uint32_t kHasEscape = 1u << 31;    // a backslash: decoding differs from the bytes
  static constexpr uint32_t kBadUTF8 = 1u << 30;      // invalid UTF-8: decoding differs from the bytes
  static constexpr uint32_t kNeedsEscape = 1u << 29;  // "<", ">", "&", U+2028, U+2029: written escaped
  static constexpr uint32_t kLenMask = (1u << 29) - 1;

  struct Item {
    uint32_t posType;  // offset of the token in the text, type in the top bits
    uint32_t aux;      // arrays, objects: end(); strings: flags and length; numbers: length
  };
  bool isContainer(Node n) const {
    Type t = type(n);
    return t == Type::Array || t == Type::Object;
  }
  uint32_t pos(Node n) const { return nodes_[n].posType & kPosMask; }

  std::string_view text_;
  std::vector<Item> nodes_;
};

// "null", "boolean", "number", "string", "array" or "object".
std::string_view typeName(JSONView::Type t);

// Changes applied while a document is written: per object, members removed
// and members set (replacing a member of the same name, or added); per
// array, values appended; single array elements and object members (by
// their key node) left out. Set and appended values are small documents the
// program builds itself.
struct JSONEdits {
  struct ObjectEdit {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, Json>> set;
  };
  std::unordered_map<JSONView::Node, ObjectEdit> objects;
  std::unordered_map<JSONView::Node, std::vector<Json>> appended;
  std::unordered_set<JSONView::Node> dropped;

  ObjectEdit& object(JSONView::Node n) { return objects[n]; }
};

// Writes the document with the edits applied, as encodeJSON(value, 2) would
// write the edited document: two-blank indentation, no final newline,
// object members in ascending byte order of their names (one per name),
// strings escaped alike ("<", ">", "&", U+2028, U+2029 as \u escapes,
// invalid UTF-8 as U+FFFD). Numbers travel as doubles and are written in the
// shortest form that reads back to the same double (appendShortestNumber).
// Fails, leaving out unspecified, when the output would pass maxBytes.
Status writePretty(const JSONView& doc, const JSONEdits& edits, std::string& out, size_t maxBytes);

// The shortest decimal text that reads back as d: plain digits for
// 1e-6 <= |d| < 1e21 (integers without a point, so "12345678901234567000"
// rather than "1.2345678901234567e+19"), exponent form outside ("1e+21",
// "1e-7"); 0 for both zeros.
void appendShortestNumber(std::string& out, double d);

}  // namespace kv
