#include "subscription/yaml_key.h"

#include <gtest/gtest.h>

namespace {

using Kind = kv::TopLevelLine::Kind;

TEST(ReadTopLevelLine, KeysAsYAMLReadsThem) {
  struct Case {
    const char* line;
    Kind kind;
    std::string key;
  };
  const Case cases[] = {
      {"secret: x", Kind::Key, "secret"},
      {"secret:", Kind::Key, "secret"},
      {"secret :x", Kind::Other, ""},  // ":x" is no value indicator: one plain text
      {"secret  \t: x", Kind::Key, "secret"},
      {"a:b: c", Kind::Key, "a:b"},
      {"url: http://x:1/", Kind::Key, "url"},
      {"name # comment: x", Kind::Other, ""},
      {"name#x: y", Kind::Key, "name#x"},
      {"\"sec\\x72et\":x", Kind::Key, "secret"},
      {"\"\\u0073\\U00000065cret\" : x", Kind::Key, "secret"},
      {"\"a\\\"b\": x", Kind::Key, "a\"b"},
      {"\"\\N\\_\\L\\P\\e\\0\": x", Kind::Key, "\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\x1B" + std::string(1, '\0')},
      {"\"\\q\": x", Kind::Unreadable, ""},
      {"\"\\x4\": x", Kind::Unreadable, ""},
      {"\"open: x", Kind::Other, ""},
      {"'it''s': x", Kind::Key, "it's"},
      {"'open: x", Kind::Other, ""},
      {"&anchor !!str secret: x", Kind::Key, "secret"},
      {"!str secret: x", Kind::Unreadable, ""},
      {"! secret: x", Kind::Key, "secret"},
      {"!<tag:yaml.org,2002:str> secret: x", Kind::Key, "secret"},
      {"!!binary c2VjcmV0: x", Kind::Unreadable, ""},
      {"&anchor", Kind::Other, ""},
      {"*alias : x", Kind::Unreadable, ""},
      {"*alias", Kind::Other, ""},
      {"? secret", Kind::ExplicitKey, "secret"},
      {"? 'secret' # note", Kind::ExplicitKey, "secret"},
      {"? secret # note", Kind::ExplicitKey, "secret"},
      {"?", Kind::Unreadable, ""},
      {"? a: b", Kind::Unreadable, ""},
      {"? [a]", Kind::Unreadable, ""},
      {"?x: y", Kind::Key, "?x"},
      {": value", Kind::ExplicitValue, ""},
      {":", Kind::ExplicitValue, ""},
      {"<<: *base", Kind::Key, "<<"},
      {"- item", Kind::Other, ""},
      {"-", Kind::Other, ""},
      {"-key: x", Kind::Key, "-key"},
      {"# secret: x", Kind::Other, ""},
      {"%YAML 1.2", Kind::Other, ""},
      {"---", Kind::Other, ""},
      {"--- x", Kind::Other, ""},
      {"...", Kind::Other, ""},
      {"{secret: x}", Kind::Other, ""},
      {"[a]: x", Kind::Other, ""},
      {"plain text", Kind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = kv::readTopLevelLine(c.line);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    EXPECT_EQ(got.key, c.key);
  }
}

}  // namespace
