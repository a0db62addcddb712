#include "core/json_util.h"

#include "core/json_view.h"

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

Result<Json> parseJSON(std::string_view text) {
  if (auto st = checkJSONNesting(text); !st) return fail(st.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

struct RequestObject::Document {
  std::string text;
  JSONView view;
};

Result<RequestObject> RequestObject::read(std::string_view text, bool whole) {
  auto doc = std::make_shared<Document>();
  doc->text.assign(text);
  JSONView::Limits limits;
  if (!whole) {
    limits.firstValueOnly = true;
    limits.maxValues = kMaxRequestValues;
  }
  auto view = JSONView::parse(doc->text, limits);
  if (!view) return fail(view.error());
  doc->view = std::move(*view);
  const JSONView::Type root = doc->view.type(0);
  if (root != JSONView::Type::Object && root != JSONView::Type::Null) {
    if (!whole) return fail("request body is not a JSON object");
    return fail("json: cannot unmarshal " + std::string(typeName(root)) + " into an object");
  }
  return RequestObject(std::move(doc), 0);
}

Result<RequestObject> RequestObject::decode(std::string_view body) { return read(body, false); }

Result<RequestObject> RequestObject::decodeWhole(std::string_view text) { return read(text, true); }

namespace {

using Node = JSONView::Node;
using Type = JSONView::Type;

// The value of the last non-null member of obj whose name matches key
// ignoring ASCII case; nullopt when there is none.
std::optional<Node> findMember(const JSONView& v, Node obj, std::string_view key) {
  std::optional<Node> found;
  std::string name;
  v.forEachMember(obj, [&](Node k, Node value) {
    if (v.type(value) == Type::Null) return;
    name.clear();
    v.appendString(k, name);
    if (name.size() != key.size()) return;
    for (size_t i = 0; i < name.size(); ++i) {
      char a = name[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return;
    }
    found = value;
  });
  return found;
}

// The matching member when it has the wanted type; an error naming the
// field when it has another.
Result<std::optional<Node>> typedMember(const JSONView& v, Node obj, std::string_view key, bool (*wanted)(Type),
                                        const char* typeName) {
  const auto n = findMember(v, obj, key);
  if (!n) return std::optional<Node>();
  if (!wanted(v.type(*n)))
    return fail("json: cannot unmarshal " + std::string(kv::typeName(v.type(*n))) + " into field " + std::string(key) +
                " of type " + typeName);
  return n;
}

bool isString(Type t) { return t == Type::String; }
bool isBool(Type t) { return t == Type::True || t == Type::False; }
bool isObject(Type t) { return t == Type::Object; }

}  // namespace

std::optional<OrderedJson> RequestObject::raw(std::string_view key) const {
  auto n = findMember(doc_->view, node_, key);
  if (!n) return std::nullopt;
  return doc_->view.toJSON(*n);
}

Result<std::optional<std::string>> RequestObject::getString(std::string_view key) const {
  auto n = typedMember(doc_->view, node_, key, isString, "string");
  if (!n) return fail(n.error());
  if (!*n) return std::optional<std::string>();
  return std::optional<std::string>(doc_->view.string(**n));
}

Result<std::optional<bool>> RequestObject::getBool(std::string_view key) const {
  auto n = typedMember(doc_->view, node_, key, isBool, "bool");
  if (!n) return fail(n.error());
  if (!*n) return std::optional<bool>();
  return std::optional<bool>(doc_->view.type(**n) == Type::True);
}

Result<std::optional<RequestObject>> RequestObject::getObject(std::string_view key) const {
  auto n = typedMember(doc_->view, node_, key, isObject, "object");
  if (!n) return fail(n.error());
  if (!*n) return std::optional<RequestObject>();
  return std::optional<RequestObject>(RequestObject(doc_, **n));
}

}  // namespace kv
