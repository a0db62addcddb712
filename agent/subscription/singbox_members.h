// Members of a sing-box profile as the core's Go decoder takes them: a name
// matches a field under case folding ("Log", "claſh_api"), and the last such
// member wins.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/json_view.h"

namespace kv {

bool keyIs(const JSONView& doc, JSONView::Node key, std::string_view name);
// The key nodes of obj's members taken for `name`, in document order.
std::vector<JSONView::Node> keysNamed(const JSONView& doc, JSONView::Node obj, std::string_view name);
// Their values.
std::vector<JSONView::Node> membersNamed(const JSONView& doc, JSONView::Node obj, std::string_view name);
// The value the core ends up with, when it is of type t.
std::optional<JSONView::Node> memberNamed(const JSONView& doc, JSONView::Node obj, std::string_view name,
                                          JSONView::Type t);
// Drops the members the core would take for an edited one under another spelling.
void dropOtherSpellings(const JSONView& doc, JSONEdits& edits);

}  // namespace kv
