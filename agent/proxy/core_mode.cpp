// The routing mode as the core really runs it: the mode read back after it
// was set, and mihomo's global mode sent through the main group. mihomo's
// global mode routes everything through its GLOBAL group, whose first
// member (what an unselected group uses) is DIRECT: left alone, "the whole
// home through the VPN" would send the whole home around it.
#include <strings.h>

#include <algorithm>

#include "core/json_view.h"
#include "proxy/mihomo_manager.h"

namespace kv {

namespace {

using Node = JSONView::Node;
using Type = JSONView::Type;

constexpr const char* kGlobalGroup = "GLOBAL";

std::string coreModeOf(const RouterMode& mode) { return mode.value == "global" ? "global" : "rule"; }

// GLOBAL as the core lists it: whether it is there, whether it is a
// selector, its members and the member it uses.
struct GlobalGroup {
  bool found = false;
  bool selector = false;
  std::vector<std::string> members;
  std::string now;
};

Result<GlobalGroup> readGlobal(std::string_view proxiesJson) {
  auto doc = JSONView::parse(proxiesJson);
  if (!doc) return fail(doc.error().wrap("decode mihomo /proxies"));
  const JSONView& v = *doc;
  GlobalGroup g;
  auto proxies = v.member(0, "proxies", Type::Object);
  if (!proxies) return g;
  std::optional<Node> entry;
  v.forEachMember(*proxies, [&](Node k, Node value) {
    if (v.string(k) == kGlobalGroup) entry = value;  // a later duplicate replaces an earlier one
  });
  if (!entry || v.type(*entry) != Type::Object) return g;
  g.found = true;
  if (auto type = v.member(*entry, "type", Type::String))
    g.selector = strcasecmp(v.string(*type).c_str(), "Selector") == 0;
  if (auto now = v.member(*entry, "now", Type::String)) g.now = v.string(*now);
  if (auto all = v.member(*entry, "all", Type::Array)) {
    v.forEachElement(*all, [&](Node m) {
      if (v.type(m) == Type::String) g.members.push_back(v.string(m));
    });
  }
  return g;
}

}  // namespace

Result<std::string> MihomoManager::GetMode() const {
  auto resp = doAPI("GET", "/configs", std::nullopt);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("mihomo /configs HTTP " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo /configs: answer too large");
  auto doc = JSONView::parse(resp->body);
  if (!doc) return fail(doc.error().wrap("decode mihomo /configs"));
  auto mode = doc->member(0, "mode", Type::String);
  if (!mode) return fail("decode mihomo /configs: no mode");
  return doc->string(*mode);
}

Status MihomoManager::SelectMainInGlobal() const {
  auto resp = doAPI("GET", "/proxies", std::nullopt);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("mihomo /proxies HTTP " + std::to_string(resp->status));
  if (resp->truncated) return fail("decode mihomo /proxies: answer too large");
  auto main = parseMainGroup(resp->body);
  if (!main) return fail(main.error());
  auto global = readGlobal(resp->body);
  if (!global) return fail(global.error());
  const std::string lost = ": в режиме «Весь трафик» дом шёл бы мимо VPN";
  if (!global->found) return fail("у ядра нет группы GLOBAL, через которую идёт режим «Весь трафик»");
  if (!global->selector) return fail("группа GLOBAL конфига — не группа выбора (select)" + lost);
  if (std::find(global->members.begin(), global->members.end(), main->Group) == global->members.end()) {
    return fail("в группе GLOBAL конфига нет группы «" + main->Group + "»" + lost);
  }
  if (global->now == main->Group) return {};
  return SelectProxy(kGlobalGroup, main->Group);
}

Status MihomoManager::ApplyMode(const RouterMode& mode) const {
  if (Status st = SetMode(mode); !st) return st;
  const std::string want = coreModeOf(mode);
  auto now = GetMode();
  if (!now) return fail(now.error());
  if (strcasecmp(now->c_str(), want.c_str()) != 0) {
    return fail("ядро не перешло в режим " + want + ": после переключения оно сообщает режим «" + *now + "»");
  }
  if (want == "global" && CoreType == "mihomo") return SelectMainInGlobal();
  return {};
}

}  // namespace kv
