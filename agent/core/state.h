// The one persisted settings record and its file "state.json".
//
// Locking discipline: readers call Snapshot() and work on the copy. A writer
// calls update() (which holds the write lock while its function runs), and
// only then Save(). No network, process or core call ever runs under the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace kv {

// "smart", "game", "global" or "whitelist"; compared byte for byte.
struct RouterMode {
  std::string value;
  bool Valid() const;
  bool operator==(const RouterMode&) const = default;
};

struct CustomRule {
  std::string Domain;
  std::string Action;  // "vpn" or "direct"
  bool operator==(const CustomRule&) const = default;
};

// What the subscription server says of the account in its
// "subscription-userinfo" header: bytes sent and received, the quota (0 or
// absent: unlimited) and the expiry in Unix seconds (0 or absent: none).
struct SubInfo {
  std::optional<long long> upload;
  std::optional<long long> download;
  std::optional<long long> total;
  std::optional<long long> expire;
  bool operator==(const SubInfo&) const = default;
};

// The stored fields, in the key order of the file.
struct StateData {
  std::string SubURL;
  std::string FallbackSubURL;
  bool Enabled = false;
  RouterMode Mode{"smart"};
  std::string SelectedGroup;
  std::string SelectedProxy;
  std::string MihomoSecret;
  std::string SubUpdatedAt;
  std::string LastError;
  std::string AccountLabel;
  bool AdBlock = false;
  bool AutoUpdateOS = true;
  std::map<std::string, std::string> DevicePolicies;
  std::vector<CustomRule> CustomRules;
  std::optional<kv::SubInfo> SubInfo;  // from the last download; none when it carried no usable header

  bool operator==(const StateData&) const = default;
};

// The file format: two-space indentation, keys in field order, no final
// newline, "account_label", "device_policies", "custom_rules" and
// "sub_info" left out when empty.
Result<std::string> encodeStateFile(const StateData& s);
// Decodes a state file over the fresh defaults (absent keys keep them).
Result<StateData> decodeStateFile(std::string_view bytes);

// 24 lower-case hex characters from the system's random source, or
// "kv-<unix nanoseconds>" when the source fails.
std::string generateSecret();

class State {
 public:
  // The path where Save writes; fixed for the life of the record.
  const std::string& path() const { return path_; }

  // A detached copy of every stored field.
  StateData Snapshot() const;

  // Runs fn on the fields under the write lock. fn must be short: field
  // assignments only.
  template <class F>
  void update(F&& fn) {
    std::unique_lock lock(mu_);
    fn(data_);
  }

  // Encodes under the read lock, then replaces the file atomically, unless
  // the file in place already holds exactly these bytes (then nothing is
  // written). Saves are serialised, so the file always holds one complete
  // encoding.
  Status Save() const;

 private:
  friend Result<std::unique_ptr<State>> LoadState(const std::string& path);
  mutable std::shared_mutex mu_;
  mutable std::mutex saveMu_;  // one Save at a time: the last one writes the newest fields
  std::string path_;
  StateData data_;
};

// Loads the record from path: a missing file gives the defaults, any other
// read or decoding error fails. A mode that is not Valid() becomes "smart";
// an empty secret is replaced by a fresh one (kept in memory until a Save).
Result<std::unique_ptr<State>> LoadState(const std::string& path);

}  // namespace kv
