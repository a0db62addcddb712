#include "core/json_util.h"

#include <sstream>

namespace kv {

std::string escapeHTMLInJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {
template <class J>
std::string encode(const J& v, int indent) {
  return escapeHTMLInJSON(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}
}  // namespace

std::string encodeJSON(const Json& value, int indent) { return encode(value, indent); }
std::string encodeJSON(const OrderedJson& value, int indent) { return encode(value, indent); }

Status checkJSONNesting(std::string_view text, bool firstValueOnly, int maxDepth) {
  int depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: an escaped quote does not end it.
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) {
          return fail("json: document nested deeper than " + std::to_string(maxDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        if (depth > 0 && --depth == 0 && firstValueOnly) return {};
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {
template <class J>
Result<J> parseStrict(std::string_view text) {
  if (auto st = checkJSONNesting(text); !st) return fail(st.error());
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    return fail(e.what());
  }
}
}  // namespace

Result<Json> parseJSON(std::string_view text) { return parseStrict<Json>(text); }

Result<RequestObject> RequestObject::decode(std::string_view body) {
  if (auto st = checkJSONNesting(body, true); !st) return fail(st.error());
  OrderedJson v;
  try {
    std::istringstream in{std::string(body)};
    in >> v;  // the first JSON value only; the rest of the body is not read
  } catch (const OrderedJson::exception& e) {
    return fail(e.what());
  }
  if (v.is_null()) v = OrderedJson::object();
  if (!v.is_object()) return fail("request body is not a JSON object");
  return RequestObject(std::move(v));
}

Result<RequestObject> RequestObject::decodeWhole(std::string_view text) {
  auto parsed = parseStrict<OrderedJson>(text);
  if (!parsed) return fail(parsed.error());
  OrderedJson v = std::move(*parsed);
  if (v.is_null()) v = OrderedJson::object();
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.type_name()) + " into an object");
  return RequestObject(std::move(v));
}

const OrderedJson* RequestObject::find(std::string_view key) const {
  const OrderedJson* found = nullptr;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same && !it.value().is_null()) found = &it.value();
  }
  return found;
}

Result<std::optional<std::string>> RequestObject::getString(std::string_view key) const {
  const OrderedJson* v = find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string())
    return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) +
                " of type string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> RequestObject::getBool(std::string_view key) const {
  const OrderedJson* v = find(key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean())
    return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) +
                " of type bool");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<RequestObject>> RequestObject::getObject(std::string_view key) const {
  const OrderedJson* v = find(key);
  if (v == nullptr) return std::optional<RequestObject>();
  if (!v->is_object())
    return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) +
                " of type object");
  return std::optional<RequestObject>(RequestObject(*v));
}

}  // namespace kv
