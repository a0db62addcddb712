#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/unicode.h"

namespace {

TEST(EncodeJSON, EscapesHTMLAndSortsDictionaries) {
  kv::Json j{{"z", "<script>&"}, {"a", 1}, {"m", "\xE2\x80\xA8"}};
  EXPECT_EQ(kv::encodeJSON(j), R"({"a":1,"m":"\u2028","z":"\u003cscript\u003e\u0026"})");
}

TEST(EncodeJSON, RecordsKeepFieldOrder) {
  kv::OrderedJson j = kv::OrderedJson::object();
  j["z"] = 1;
  j["a"] = 2;
  EXPECT_EQ(kv::encodeJSON(j), R"({"z":1,"a":2})");
}

TEST(EncodeJSON, ReplacesInvalidUTF8InsteadOfThrowing) {
  kv::Json j{{"name", std::string("host\xff\xfe-\xC3")}};
  std::string out;
  ASSERT_NO_THROW(out = kv::encodeJSON(j));
  auto back = kv::parseJSON(out);
  ASSERT_TRUE(back) << out;
  EXPECT_EQ((*back)["name"], "host\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD");
}

TEST(RequestObject, ConventionsOfRequestBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::optional<std::string> mode;  // value of "mode" when ok
  };
  const Case cases[] = {
      {"plain", R"({"mode":"game"})", true, "game"},
      {"key in other case", R"({"MODE":"game"})", true, "game"},
      {"unknown keys ignored", R"({"x":[1,{"y":2}],"mode":"game"})", true, "game"},
      {"first value only", R"({"mode":"game"} {"mode":"smart"} garbage)", true, "game"},
      {"later duplicate wins", R"({"mode":"game","Mode":"smart"})", true, "smart"},
      {"null leaves it unset", R"({"mode":null})", true, std::nullopt},
      {"null body reads as empty object", "null", true, std::nullopt},
      {"empty body", "", false, std::nullopt},
      {"blank body", "  \n", false, std::nullopt},
      {"malformed", R"({"mode":)", false, std::nullopt},
      {"array", R"(["mode"])", false, std::nullopt},
      {"string", R"("mode")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = kv::RequestObject::decode(c.body);
    ASSERT_EQ(static_cast<bool>(obj), c.ok);
    if (!obj) continue;
    auto mode = obj->getString("mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, c.mode);
  }
}

TEST(RequestObject, WrongTypesAreDecodingFailures) {
  auto obj = kv::RequestObject::decode(R"({"enabled":"true","mode":5,"add":"x","ok":true})");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->getBool("enabled"));
  EXPECT_FALSE(obj->getString("mode"));
  EXPECT_FALSE(obj->getObject("add"));
  auto ok = obj->getBool("ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, true);
  auto nested = kv::RequestObject::decode(R"({"add":{"DOMAIN":"a.com"}})");
  ASSERT_TRUE(nested);
  auto add = nested->getObject("Add");
  ASSERT_TRUE(add && *add);
  auto domain = (*add)->getString("domain");
  ASSERT_TRUE(domain && *domain);
  EXPECT_EQ(**domain, "a.com");
}

TEST(Unicode, UpperCasesEveryScript) {
  EXPECT_EQ(kv::toUpperUTF8("авто ёж game"), "АВТО ЁЖ GAME");
  EXPECT_EQ(kv::toUpperUTF8("Игровой 🇫🇮"), "ИГРОВОЙ 🇫🇮");
  EXPECT_EQ(kv::toUpperUTF8("straße ü"), "STRAßE Ü");  // simple mapping: ß stays
  EXPECT_EQ(kv::toUpperUTF8(std::string("a\xff") + "b"), std::string("A\xff") + "B");
}

}  // namespace
