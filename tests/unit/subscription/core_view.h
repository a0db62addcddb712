// What the proxy cores would read from profile files, through
// tests/tools/core_view.py (an independent YAML 1.1 reader for mihomo; Go's
// case-folding member matching for sing-box).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/test_support.h"

namespace kvtest {

// One {"doc": ...} or {"parseError": ...} per file; empty when python3 is
// missing. core: "mihomo" or "singbox".
inline std::vector<kv::Json> coreView(const std::string& core, const std::vector<std::string>& files) {
  std::vector<kv::Json> out;
  const std::string python = "/usr/bin/python3";
  if (!exists(python)) return out;
  std::vector<std::string> args{python, std::string(KV_SOURCE_DIR) + "/tests/tools/core_view.py", core};
  args.insert(args.end(), files.begin(), files.end());
  auto [status, output] = run(args);
  EXPECT_EQ(status, 0) << output;
  auto parsed = kv::parseJSON(output);
  if (!parsed || !parsed->is_array() || parsed->size() != files.size()) {
    ADD_FAILURE() << output;
    return out;
  }
  for (const kv::Json& r : *parsed) out.push_back(r);
  return out;
}

}  // namespace kvtest
