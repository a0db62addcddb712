// Points the system-file root at a folder for one test and restores it.
#pragma once

#include <string>

#include "core/fs_root.h"

namespace kvtest {

class FsRootGuard {
 public:
  explicit FsRootGuard(const std::string& root) : old_(kv::fsRoot()) { kv::setFsRoot(root); }
  ~FsRootGuard() { kv::setFsRoot(old_); }
  FsRootGuard(const FsRootGuard&) = delete;
  FsRootGuard& operator=(const FsRootGuard&) = delete;

 private:
  std::string old_;
};

inline std::string routerFixtureRoot() { return std::string(KV_FIXTURES_DIR) + "/router/root"; }

}  // namespace kvtest
