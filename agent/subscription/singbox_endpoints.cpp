/*
 * Turns the profile's top-level endpoints array into one reject rule listing each object
 * endpoint's tag, or its array index when the tag is absent or empty.
 */
#include "subscription/singbox_endpoints.h"

#include <string>

#include "subscription/singbox_members.h"

namespace kv {

std::optional<Json> endpointRejectRule(const JSONView& doc) {
  auto endpoints = memberNamed(doc, 0, "endpoints", JSONView::Type::Array);
  if (!endpoints) return std::nullopt;
  Json tags = Json::array();
  size_t index = 0;
  doc.forEachElement(*endpoints, [&](JSONView::Node ep) {
    // Counted before the type check, so skipped non-objects still advance later endpoints'
    // indices.
    const size_t i = index++;
    if (doc.type(ep) != JSONView::Type::Object) return;  // the core refuses it
    auto tag = memberNamed(doc, ep, "tag", JSONView::Type::String);
    std::string name = tag ? doc.string(*tag) : std::string();
    tags.push_back(name.empty() ? std::to_string(i) : std::move(name));
  });
  if (tags.empty()) return std::nullopt;
  return Json{{"inbound", std::move(tags)}, {"action", "reject"}};
}

}  // namespace kv
