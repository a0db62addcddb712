#include "subscription/singbox_members.h"

#include <algorithm>
#include <string>

#include "core/go_fold.h"

namespace kv {

// The core's Go decoder takes a member for a field when the names are equal
// under case folding ("Log", "claſh_api"), and the last such member wins (an
// object merges into the ones before it). The patch reads and writes the
// profile the same way.
bool keyIs(const JSONView& doc, JSONView::Node key, std::string_view name) {
  const std::string_view token = doc.token(key);
  const std::string_view raw = token.substr(1, token.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return foldsTo(raw, name);
  return foldsTo(doc.string(key), name);
}

// The key nodes of obj's members taken for `name`, in document order.
std::vector<JSONView::Node> keysNamed(const JSONView& doc, JSONView::Node obj, std::string_view name) {
  std::vector<JSONView::Node> keys;
  if (doc.type(obj) != JSONView::Type::Object) return keys;
  for (JSONView::Node k = obj + 1; k < doc.end(obj); k = doc.end(k + 1)) {
    if (keyIs(doc, k, name)) keys.push_back(k);
  }
  return keys;
}

// Their values.
std::vector<JSONView::Node> membersNamed(const JSONView& doc, JSONView::Node obj, std::string_view name) {
  std::vector<JSONView::Node> values = keysNamed(doc, obj, name);
  for (JSONView::Node& v : values) ++v;
  return values;
}

// The value the core ends up with, when it is of type t.
std::optional<JSONView::Node> memberNamed(const JSONView& doc, JSONView::Node obj, std::string_view name,
                                          JSONView::Type t) {
  std::vector<JSONView::Node> keys = keysNamed(doc, obj, name);
  if (keys.empty() || doc.type(keys.back() + 1) != t) return std::nullopt;
  return keys.back() + 1;
}

// Every member the patch sets or removes is written once, under the name
// the patch gives it: the members the core would take for it under another
// spelling go.
void dropOtherSpellings(const JSONView& doc, JSONEdits& edits) {
  for (auto& [obj, edit] : edits.objects) {
    std::vector<std::string> others;
    for (JSONView::Node k = obj + 1; k < doc.end(obj); k = doc.end(k + 1)) {
      const std::string name = doc.string(k);
      auto other = [&](std::string_view edited) { return name != edited && foldsTo(name, edited); };
      bool hit = std::any_of(edit.removed.begin(), edit.removed.end(), other) ||
                 std::any_of(edit.set.begin(), edit.set.end(), [&](const auto& m) { return other(m.first); });
      if (hit) others.push_back(name);
    }
    edit.removed.insert(edit.removed.end(), others.begin(), others.end());
  }
}

}  // namespace kv
