#include "core/state.h"

#include <array>
#include <chrono>
#include <mutex>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json_util.h"

namespace kv {

bool RouterMode::Valid() const {
  return value == "smart" || value == "game" || value == "global" || value == "whitelist";
}

std::string generateSecret() {
  unsigned char buf[12];
  if (!crypto::randomBytes(buf, sizeof buf)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "kv-" + std::to_string(ns);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {

// The fields of sub_info with their keys, in the file's order.
template <class Info>
auto subInfoFields(Info& i) {
  using Field = decltype(&i.upload);
  return std::array<std::pair<const char*, Field>, 4>{
      {{"upload", &i.upload}, {"download", &i.download}, {"total", &i.total}, {"expire", &i.expire}}};
}

}  // namespace

Result<std::string> encodeStateFile(const StateData& s) {
  OrderedJson j = OrderedJson::object();
  j["sub_url"] = s.SubURL;
  j["fallback_sub_url"] = s.FallbackSubURL;
  j["enabled"] = s.Enabled;
  j["mode"] = s.Mode.value;
  j["selected_group"] = s.SelectedGroup;
  j["selected_proxy"] = s.SelectedProxy;
  j["mihomo_secret"] = s.MihomoSecret;
  j["sub_updated_at"] = s.SubUpdatedAt;
  j["last_error"] = s.LastError;
  if (!s.AccountLabel.empty()) j["account_label"] = s.AccountLabel;
  j["adblock"] = s.AdBlock;
  j["auto_update_os"] = s.AutoUpdateOS;
  if (!s.DevicePolicies.empty()) {
    Json policies = Json::object();  // keys in ascending byte order
    for (const auto& [ip, policy] : s.DevicePolicies) policies[ip] = policy;
    j["device_policies"] = OrderedJson::parse(policies.dump());
  }
  if (!s.CustomRules.empty()) {
    OrderedJson rules = OrderedJson::array();
    for (const auto& r : s.CustomRules) {
      OrderedJson rule = OrderedJson::object();
      rule["domain"] = r.Domain;
      rule["action"] = r.Action;
      rules.push_back(std::move(rule));
    }
    j["custom_rules"] = std::move(rules);
  }
  if (s.SubInfo) {
    OrderedJson info = OrderedJson::object();
    for (auto [key, field] : subInfoFields(*s.SubInfo)) {
      if (*field) info[key] = **field;
    }
    j["sub_info"] = std::move(info);
  }
  return encodeJSON(j, 2);
}

namespace {

Status takeString(const RequestObject& o, std::string_view key, std::string& field) {
  auto v = o.getString(key);
  if (!v) return fail(v.error());
  if (*v) field = **v;
  return {};
}

Status takeBool(const RequestObject& o, std::string_view key, bool& field) {
  auto v = o.getBool(key);
  if (!v) return fail(v.error());
  if (*v) field = **v;
  return {};
}

}  // namespace

Result<StateData> decodeStateFile(std::string_view bytes) {
  auto doc = RequestObject::decodeWhole(bytes);
  if (!doc) return fail(doc.error());
  StateData s;
  const RequestObject& o = *doc;
  for (auto [key, field] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"sub_url", &s.SubURL},
                                                                   {"fallback_sub_url", &s.FallbackSubURL},
                                                                   {"mode", &s.Mode.value},
                                                                   {"selected_group", &s.SelectedGroup},
                                                                   {"selected_proxy", &s.SelectedProxy},
                                                                   {"mihomo_secret", &s.MihomoSecret},
                                                                   {"sub_updated_at", &s.SubUpdatedAt},
                                                                   {"last_error", &s.LastError},
                                                                   {"account_label", &s.AccountLabel}}) {
    if (auto st = takeString(o, key, *field); !st) return fail(st.error());
  }
  for (auto [key, field] : std::initializer_list<std::pair<const char*, bool*>>{
           {"enabled", &s.Enabled}, {"adblock", &s.AdBlock}, {"auto_update_os", &s.AutoUpdateOS}}) {
    if (auto st = takeBool(o, key, *field); !st) return fail(st.error());
  }
  if (auto p = o.raw("device_policies")) {
    if (!p->is_object())
      return fail("json: cannot unmarshal " + std::string(p->type_name()) + " into field device_policies");
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it.value().is_null()) {
        s.DevicePolicies[it.key()] = "";
      } else if (it.value().is_string()) {
        s.DevicePolicies[it.key()] = it.value().get<std::string>();
      } else {
        return fail("json: cannot unmarshal " + std::string(it.value().type_name()) + " into device policy");
      }
    }
  }
  if (auto r = o.raw("custom_rules")) {
    if (!r->is_array())
      return fail("json: cannot unmarshal " + std::string(r->type_name()) + " into field custom_rules");
    for (const auto& item : *r) {
      CustomRule rule;
      if (!item.is_null()) {
        auto ro = RequestObject::decodeWhole(item.dump());
        if (!ro) return fail(ro.error());
        if (auto st = takeString(*ro, "domain", rule.Domain); !st) return fail(st.error());
        if (auto st = takeString(*ro, "action", rule.Action); !st) return fail(st.error());
      }
      s.CustomRules.push_back(std::move(rule));
    }
  }
  // Written by this agent from an outside header: a value that is not a
  // whole number at or above 0 is left out rather than failing the load.
  if (auto info = o.raw("sub_info"); info && info->is_object()) {
    SubInfo read;
    for (auto [key, field] : subInfoFields(read)) {
      auto it = info->find(key);
      if (it != info->end() && it->is_number_integer() && it->get<long long>() >= 0) {
        *field = it->get<long long>();
      }
    }
    s.SubInfo = read;
  }
  return s;
}

StateData State::Snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

Status State::Save() const {
  std::lock_guard saving(saveMu_);
  Result<std::string> encoded;
  {
    std::shared_lock lock(mu_);
    encoded = encodeStateFile(data_);
  }
  if (!encoded) return fail(encoded.error());
  // A save that changes nothing costs the flash nothing: the file in place
  // already holds these bytes (written, synced and renamed by an earlier save).
  if (auto current = readFile(path_); current && *current == *encoded) return {};
  if (auto st = makeDirs(dirName(path_)); !st) return st;
  return writeFileAtomic(path_, *encoded);
}

Result<std::unique_ptr<State>> LoadState(const std::string& path) {
  auto st = std::make_unique<State>();
  st->path_ = path;
  auto bytes = readFile(path);
  if (!bytes) {
    if (!isNotExist(bytes.error())) return fail(bytes.error());
  } else {
    auto decoded = decodeStateFile(*bytes);
    if (!decoded) return fail(decoded.error());
    st->data_ = std::move(*decoded);
  }
  if (!st->data_.Mode.Valid()) st->data_.Mode.value = "smart";
  if (st->data_.MihomoSecret.empty()) st->data_.MihomoSecret = generateSecret();
  return st;
}

}  // namespace kv
