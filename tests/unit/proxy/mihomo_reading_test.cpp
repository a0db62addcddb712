// The fake core reads a mihomo profile as mihomo does (yaml.v3 and its rule
// parser), so the tests that run it see the refusals a router would: the
// check's verdict on profiles the patch could write, right and wrong (the
// patched profiles of every writer pass it: see mihomo_router_test.cpp).
#include <gtest/gtest.h>

#include "proxy/mihomo_manager.h"
#include "support/test_support.h"

namespace {

using Kind = kv::CheckVerdict::Kind;

const std::string kVPN = kv::kTargetGroup;
const std::string kHead =
    "proxies:\n  - {name: NL, type: socks5, server: 127.0.0.1, port: 1}\nproxy-groups:\n  - {name: " + kVPN +
    ", type: select, proxies: [NL]}\n";

TEST(FakeCoreReading, RefusesWhatMihomoRefuses) {
  struct Case {
    const char* name;
    std::string profile;
    Kind want;
    std::string reason;
  };
  const Case cases[] = {
      {"rules as items", kHead + "rules:\n    - DOMAIN-SUFFIX,a.ru,DIRECT\n    - MATCH," + kVPN + "\n", Kind::Passed,
       ""},
      // Two blanks inserted above four-blank items: one text of three rules.
      {"items folded into one text",
       kHead + "rules:\n  - DOMAIN-SUFFIX,example.com," + kVPN + "\n    - GEOIP,RU,DIRECT\n    - MATCH," + kVPN + "\n",
       Kind::Refused,
       "rules[0] [DOMAIN-SUFFIX,example.com," + kVPN + " - GEOIP,RU,DIRECT - MATCH," + kVPN + "] error: proxy [" +
           kVPN + " - GEOIP] not found"},
      {"rules one text", kHead + "rules: MATCH,DIRECT\n", Kind::Refused,
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `MATCH,DIRECT` into []string"},
      {"a rule naming no proxy", kHead + "rules:\n- DOMAIN,a.ru,Nobody\n- MATCH,DIRECT\n", Kind::Refused,
       "rules[0] [DOMAIN,a.ru,Nobody] error: proxy [Nobody] not found"},
      {"a rule without a target", kHead + "rules:\n- MATCH\n", Kind::Refused, "rules[0] [MATCH] error: format invalid"},
      {"a repeated key", "mode: rule\n" + kHead + "mode: global\n", Kind::Refused,
       "yaml: unmarshal errors:\n  line 6: mapping key \"mode\" already defined at line 1"},
      {"logic rules name their target last", kHead + "rules:\n- AND,((DOMAIN,a.ru),(NETWORK,UDP)),REJECT\n",
       Kind::Passed, ""},
  };
  kvtest::TempDir dir;
  kv::MihomoManager m("mihomo", KV_FAKE_fake_core, dir.path(), "127.0.0.1:9", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("candidate.yaml");
    kvtest::writeText(file, c.profile);
    const kv::CheckVerdict v = m.CheckProfileFile(file);
    EXPECT_EQ(v.kind, c.want) << v.detail;
    EXPECT_EQ(v.detail, c.reason);
  }
}

}  // namespace
