// Custom domain rules, device policies and the LAN device list. Every change
// is made under the State write lock on fresh lists, saved, and re-applied
// through a fresh download and patch of the subscription (changes close
// together share one), or of the last download kept when the provider cannot
// be reached (the reply's "warning" says so). A failure of the
// re-application is not the caller's concern (the setting is in memory and
// reaches the profile with the next successful refresh); a failed save is:
// the reply is 500, since the setting would not survive a restart.
#include "api/server.h"
#include "core/text.h"
#include "router/custom_rules.h"
#include "router/lan_devices.h"
#include "router/text_fields.h"
#include "subscription/mihomo_profile.h"

namespace kv::api {

namespace {

// {"adblock": ..., "rules": [...]} (plus "ok" for a change), keys in byte order.
OrderedJson rulesReply(const StateData& snap, bool withOK) {
  OrderedJson j = OrderedJson::object();
  j["adblock"] = snap.AdBlock;
  if (withOK) j["ok"] = true;
  j["rules"] = toJSON(snap.CustomRules);
  return j;
}

// A request the lists cannot take: 400 with what to do about it.
void writeRefusal(Response& res, const std::string& text, const std::string& hint) {
  writeJSON(res, 400, Json{{"error", text}, {"hint", hint}});
}

struct RulesChange {
  std::optional<bool> adblock;
  bool hasAdd = false;
  std::string addDomain;  // cleaned
  std::string addAction;
  std::string remove;  // trimmed and lower-cased; "" changes nothing
};

Result<RulesChange> decodeRulesChange(std::string_view body) {
  auto obj = RequestObject::decode(body);
  if (!obj) return fail(obj.error());
  RulesChange c;
  auto adblock = obj->getBool("adblock");
  auto add = obj->getObject("add");
  auto remove = obj->getString("remove");
  if (!adblock || !add || !remove) return fail("wrong type");
  c.adblock = *adblock;
  if (*add) {
    auto domain = (*add)->getString("domain");
    auto action = (*add)->getString("action");
    if (!domain || !action) return fail("wrong type");
    c.hasAdd = true;
    c.addDomain = cleanRuleDomain(domain->value_or(""));
    c.addAction = action->value_or("");
  }
  if (*remove) c.remove = text::toLowerASCII(kv::trimSpace(**remove));
  return c;
}

}  // namespace

Server::Reapplied Server::saveAndReapply() {
  Status saved = saveState();
  Reapplied reapplied = reapplyCurrentConfig();
  // The refresh saves the state again: when that save fails, so does the change.
  if (saved && !reapplied.status && reapplied.status.error().kind == ErrorKind::SaveFailed) saved = reapplied.status;
  return {saved, reapplied.warning};
}

void Server::handleDevices(const Request& req, Response& res) {
  if (!requireMethod(req, res, "GET")) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& d : discoverLanDevices(state.Snapshot().DevicePolicies)) list.push_back(toJSON(d));
  OrderedJson reply = OrderedJson::object();
  reply["devices"] = std::move(list);
  writeJSON(res, 200, reply);
}

void Server::handleDevicePolicy(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  static const char* kBadIP = "укажите корректный IPv4 устройства";
  auto obj = RequestObject::decode(req.body);
  if (!obj) return writeError(res, 400, kBadIP);
  auto ipField = obj->getString("ip");
  auto policyField = obj->getString("policy");
  if (!ipField || !policyField) return writeError(res, 400, kBadIP);
  const std::string ip(kv::trimSpace(ipField->value_or("")));
  if (!isIPv4(ip)) return writeError(res, 400, kBadIP);
  const std::string policy = policyField->value_or("");
  if (policy != "auto" && policy != "direct" && policy != "global") {
    return writeError(res, 400, "policy должен быть auto, direct или global");
  }
  bool full = false;
  state.update([&](StateData& s) {
    if (policy == "auto") {
      s.DevicePolicies.erase(ip);
    } else if (s.DevicePolicies.contains(ip) || s.DevicePolicies.size() < kMaxDevicePolicies) {
      s.DevicePolicies[ip] = policy;
    } else {
      full = true;
    }
  });
  if (full) {
    return writeRefusal(res,
                        "слишком много устройств с особой политикой: не больше " + std::to_string(kMaxDevicePolicies),
                        "Верните политику «авто» устройствам, которым она больше не нужна, и повторите.");
  }
  const Reapplied done = saveAndReapply();
  if (!done.status) return writeError(res, 500, done.status.error().text);
  Json reply{{"ok", true}, {"ip", ip}, {"policy", policy}};
  if (!done.warning.empty()) reply["warning"] = done.warning;
  writeJSON(res, 200, reply);
}

void Server::handleRules(const Request& req, Response& res) {
  if (req.method == "GET") return writeJSON(res, 200, rulesReply(state.Snapshot(), false));
  if (!requireMethod(req, res, "POST")) return;
  auto change = decodeRulesChange(req.body);
  if (!change) return writeError(res, 400, "некорректный JSON");
  if (change->hasAdd && !change->addDomain.empty() && !isRuleDomainText(change->addDomain)) {
    return writeError(res, 400, "некорректный домен: допустимы латинские буквы, цифры, точка, дефис и подчёркивание");
  }
  if (change->hasAdd && !isRuleDomainLength(change->addDomain)) {
    return writeRefusal(res, "слишком длинный домен: не больше 253 символов, и не больше 63 между точками",
                        "Проверьте, что домен скопирован целиком и без лишнего.");
  }
  // The whole change or none of it: a list at its bound takes no new domain
  // (a rule for a domain it has already is replaced, and removals go on).
  bool full = false;
  state.update([&](StateData& s) {
    std::vector<CustomRule> rules = s.CustomRules;
    if (change->hasAdd && !change->addDomain.empty() && isRuleAction(change->addAction)) {
      rules = withRule(rules, CustomRule{change->addDomain, change->addAction});
    }
    if (!change->remove.empty()) rules = withoutDomain(rules, change->remove);
    full = rules.size() > kMaxCustomRules && rules.size() > s.CustomRules.size();
    if (full) return;
    if (change->adblock) s.AdBlock = *change->adblock;
    s.CustomRules = std::move(rules);
  });
  if (full) {
    return writeRefusal(res, "слишком много правил: не больше " + std::to_string(kMaxCustomRules),
                        "Удалите правила, которые больше не нужны, и добавьте снова.");
  }
  const Reapplied done = saveAndReapply();
  if (!done.status) return writeError(res, 500, done.status.error().text);
  OrderedJson reply = rulesReply(state.Snapshot(), true);
  if (!done.warning.empty()) reply["warning"] = done.warning;  // keys stay in byte order: "warning" sorts last
  writeJSON(res, 200, reply);
}

}  // namespace kv::api
