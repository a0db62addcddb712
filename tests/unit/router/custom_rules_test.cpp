#include "router/custom_rules.h"

#include <gtest/gtest.h>

namespace {

using kv::CustomRule;

TEST(CustomRules, CleanDomain) {
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"  HTTPS://Example.COM/path  ", "example.com"},
      {"http://sub.example.org/a/b?c", "sub.example.org"},
      {"https://http://x.ru", "x.ru"},
      {"http://https://x.ru", "https:"},
      {"https://", ""},
      {"/only/path", ""},
      {"ex ample.com", "ex ample.com"},
      {"\tYouTube.com\n", "youtube.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(kv::cleanRuleDomain(c.typed), c.want);
  }
}

TEST(CustomRules, DomainCharacters) {
  struct Case {
    const char* domain;
    bool ok;
  } cases[] = {
      {"example.com", true}, {"a-b_c.D9", true},         {"a,b.com", false},   {"a b.com", false},
      {"a\nb.com", false},   {"example.com:443", false}, {"пример.рф", false}, {"a*.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(kv::isRuleDomainText(c.domain), c.ok);
  }
  EXPECT_TRUE(kv::isRuleAction("vpn"));
  EXPECT_TRUE(kv::isRuleAction("direct"));
  EXPECT_FALSE(kv::isRuleAction("VPN"));
  EXPECT_FALSE(kv::isRuleAction(" vpn"));
}

TEST(CustomRules, DomainLengthsAsDNSAllowsThem) {
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61: 253 characters.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    const char* name;
    std::string domain;
    bool ok;
  };
  const Case cases[] = {
      {"253 characters, labels of 63", longest, true},
      {"254 characters", longest + "c", false},
      {"a label of 63", label63 + ".com", true},
      {"a first label of 64", label63 + "a.com", false},
      {"a last label of 64", "example." + label63 + "a", false},
      {"a middle label of 64", "a." + label63 + "a.com", false},
      {"short", "example.com", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::isRuleDomainLength(c.domain), c.ok);
  }
}

TEST(CustomRules, ListChangesBuildNewLists) {
  const std::vector<CustomRule> start = {{"a.com", "vpn"}, {"b.com", "direct"}, {"c.com", "vpn"}};
  auto replaced = kv::withRule(start, {"a.com", "direct"});
  EXPECT_EQ(replaced, (std::vector<CustomRule>{{"b.com", "direct"}, {"c.com", "vpn"}, {"a.com", "direct"}}));
  auto added = kv::withRule(start, {"d.com", "vpn"});
  EXPECT_EQ(added.size(), 4u);
  EXPECT_EQ(added.back(), (CustomRule{"d.com", "vpn"}));
  EXPECT_EQ(kv::withoutDomain(start, "b.com"), (std::vector<CustomRule>{{"a.com", "vpn"}, {"c.com", "vpn"}}));
  EXPECT_EQ(kv::withoutDomain(start, "https://b.com"), start);
  // The list handed in is left as it was.
  EXPECT_EQ(start, (std::vector<CustomRule>{{"a.com", "vpn"}, {"b.com", "direct"}, {"c.com", "vpn"}}));
}

TEST(CustomRules, ListEncoding) {
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(std::vector<CustomRule>{})), "[]");
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(std::vector<CustomRule>{{"a.com", "vpn"}})),
            R"([{"domain":"a.com","action":"vpn"}])");
}

}  // namespace
