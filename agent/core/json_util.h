// JSON on the wire and on disk. Dictionaries use Json (keys in ascending byte
// order), records use OrderedJson (fields in declaration order). Encoding
// never throws: invalid UTF-8 is replaced, and "<", ">", "&" (and U+2028,
// U+2029) are written as \u escapes.
#pragma once

#include <cstdint>
#include <memory>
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
// core's answers, the IP check, state.json) goes through this, RequestObject
// or the compact view (core/json_view.h), so all of them refuse a document
// nested too deeply.
Result<Json> parseJSON(std::string_view text);

// The most values a request body may hold. The API's bodies hold a handful
// (the largest, a rule to add, about ten); the bound keeps what a body costs
// to read small whatever its shape.
inline constexpr size_t kMaxRequestValues = 1024;

// One JSON object read from a request body: only the first JSON value is
// read, keys are matched ignoring ASCII case (the last non-null match wins),
// and a JSON null body reads as an empty object. Getters give nullopt for an
// absent key or null, and an error for a value of another type.
//
// The document is kept as its text and a compact view of it (a few bytes a
// value), not as a tree: a body shaped to blow up a tree ([{},{},...]) costs
// no more than any other of its size. Copies share the document.
class RequestObject {
 public:
  // A request body: at most kMaxRequestValues values in its first value.
  static Result<RequestObject> decode(std::string_view body);
  // A whole document (state.json, the pairing answer): anything after the
  // first value is an error; no bound on the number of values.
  static Result<RequestObject> decodeWhole(std::string_view text);

  // The matching value (absent or null: nullopt) as a tree, for types
  // without a getter.
  std::optional<OrderedJson> raw(std::string_view key) const;

  Result<std::optional<std::string>> getString(std::string_view key) const;
  Result<std::optional<bool>> getBool(std::string_view key) const;
  Result<std::optional<RequestObject>> getObject(std::string_view key) const;

 private:
  struct Document;
  RequestObject(std::shared_ptr<const Document> doc, uint32_t node) : doc_(std::move(doc)), node_(node) {}
  static Result<RequestObject> read(std::string_view text, bool whole);

  std::shared_ptr<const Document> doc_;
  uint32_t node_ = 0;  // an object, or null (an empty object)
};

}  // namespace kv
