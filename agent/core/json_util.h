// JSON on the wire and on disk. Dictionaries use Json (keys in ascending byte
// order), records use OrderedJson (fields in declaration order). Encoding
// never throws: invalid UTF-8 is replaced, and "<", ">", "&" (and U+2028,
// U+2029) are written as \u escapes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// indent < 0: compact; otherwise pretty-printed with that many blanks.
std::string encodeJSON(const Json& value, int indent = -1);
std::string encodeJSON(const OrderedJson& value, int indent = -1);

// Rewrites "<", ">", "&", U+2028 and U+2029 of an encoded document as \u
// escapes. Outside strings JSON never holds these bytes.
std::string escapeHTMLInJSON(std::string_view encoded);

// The deepest nesting of arrays and objects accepted in a document from
// outside. nlohmann parses iteratively but copies, compares and encodes
// recursively (about 200 bytes of stack a level), so a document of a few
// thousand levels would overflow a connection thread's 512 KiB stack. Real
// documents stay within a dozen levels; 128 leaves room for them and keeps
// even a sanitizer build (frames of some 4 KiB a level) on that stack.
inline constexpr int kMaxJSONDepth = 128;

// Fails when the arrays and objects of `text` nest deeper than maxDepth,
// counted on the raw bytes (brackets inside strings do not count), before
// anything is parsed. With firstValueOnly the count stops where the first
// value closes, as a reader of the first value only would. Syntax is not
// checked here.
Status checkJSONNesting(std::string_view text, bool firstValueOnly = false, int maxDepth = kMaxJSONDepth);

// Parses a whole document (trailing garbage is an error). Never throws.
// Every reader of JSON from outside (request bodies, the provider's and the
// core's answers, the IP check, state.json) goes through this or
// RequestObject, so all of them refuse a document nested too deeply.
Result<Json> parseJSON(std::string_view text);

// One JSON object read from a request body: only the first JSON value is
// read, keys are matched ignoring ASCII case (the last non-null match wins),
// and a JSON null body reads as an empty object. Getters give nullopt for an
// absent key or null, and an error for a value of another type.
class RequestObject {
 public:
  static Result<RequestObject> decode(std::string_view body);
  // The same over a whole document: anything after the first value is an error.
  static Result<RequestObject> decodeWhole(std::string_view text);

  // The matching value (absent or null: nullptr), for types without a getter.
  const OrderedJson* raw(std::string_view key) const { return find(key); }

  Result<std::optional<std::string>> getString(std::string_view key) const;
  Result<std::optional<bool>> getBool(std::string_view key) const;
  Result<std::optional<RequestObject>> getObject(std::string_view key) const;

 private:
  explicit RequestObject(OrderedJson v) : value_(std::move(v)) {}
  const OrderedJson* find(std::string_view key) const;
  OrderedJson value_;
};

}  // namespace kv
