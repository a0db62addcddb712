#include "core/json_util.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "core/unicode.h"

namespace {

std::string nested(int levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Runs fn on a thread with a small stack, so recursion that a document can
// drive shows up as a crash: a quarter of a connection thread's 512 KiB (a
// document at the limit needs some 30 KiB), four times that under
// AddressSanitizer, whose frames are some twenty times larger, and the whole
// 512 KiB in an unoptimised build, whose frames are several times larger
// (some 150 KiB at -O0).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 2048 * 1024;
#elif !defined(__OPTIMIZE__)
constexpr size_t kSmallStack = 512 * 1024;
#else
constexpr size_t kSmallStack = 128 * 1024;
#endif
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSONNesting, DeepDocumentsAreRefusedByEveryReader) {
  const int max = kv::kMaxJSONDepth;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(max), true},
      {"arrays one past the limit", nested(max + 1), false},
      {"objects at the limit", "{\"a\":" + nested(max - 1, "{\"a\":", "}", "1") + "}", true},
      {"objects one past the limit", "{\"a\":" + nested(max, "{\"a\":", "}", "1") + "}", false},
      {"mixed, 4000 levels", "{\"x\":" + nested(4000) + ",\"mode\":\"zz\"}", false},
      {"brackets inside strings do not count", "{\"s\":\"" + nested(4000) + "\"}", true},
      {"an escaped quote does not end a string", "{\"s\":\"\\\"" + nested(4000) + "\"}", true},
      {"an escaped backslash ends before the quote", "{\"s\":\"\\\\\",\"t\":" + nested(max + 1) + "}", false},
      {"siblings do not add up", "[" + nested(max - 1) + "," + nested(max - 1) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(kv::checkJSONNesting(c.text)), c.ok);
    auto parsed = kv::parseJSON(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << (parsed ? "" : parsed.error().text);
    if (!c.ok && !parsed) {
      EXPECT_NE(parsed.error().text.find("nested deeper than"), std::string::npos) << parsed.error().text;
    }
    if (c.text.front() == '{') {
      EXPECT_EQ(static_cast<bool>(kv::RequestObject::decode(c.text)), c.ok);
      EXPECT_EQ(static_cast<bool>(kv::RequestObject::decodeWhole(c.text)), c.ok);
    }
  }
}

TEST(JSONNesting, ARequestBodyIsCountedToTheEndOfItsFirstValue) {
  // What follows the first value is never parsed, so it may nest as it likes.
  auto obj = kv::RequestObject::decode("{\"mode\":\"game\"} " + nested(4000));
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj->getString("mode"), std::optional<std::string>("game"));
  EXPECT_FALSE(kv::RequestObject::decode("{\"x\":" + nested(kv::kMaxJSONDepth) + "} []"));
  EXPECT_FALSE(kv::RequestObject::decodeWhole("{\"mode\":\"game\"} " + nested(4000)));
}

TEST(JSONNesting, ADocumentAtTheLimitCopiesComparesAndEncodesOnASmallStack) {
  const std::string text = "{\"a\":" + nested(kv::kMaxJSONDepth - 1, "{\"a\":", "}", "\"<x>\"") + "}";
  bool done = false;
  onSmallStack([&] {
    auto doc = kv::parseJSON(text);
    ASSERT_TRUE(doc) << doc.error().text;
    kv::Json copy = *doc;
    EXPECT_TRUE(copy == *doc);
    std::string out = kv::encodeJSON(copy, 2);
    EXPECT_NE(out.find("\\u003cx\\u003e"), std::string::npos);
    auto obj = kv::RequestObject::decode(text);
    ASSERT_TRUE(obj);
    auto inner = obj->getObject("a");  // copies the subtree
    ASSERT_TRUE(inner && *inner);
    done = true;
  });
  EXPECT_TRUE(done);
}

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

TEST(RequestObject, ABodyOfTooManyValuesIsUndecodableWhateverItsShape) {
  auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const size_t max = kv::kMaxRequestValues;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      // The object, the key "x", the array: three values besides the elements.
      {"objects up to the bound", "{\"x\":[" + repeat("{},", max - 4) + "{}]}", true},
      {"objects past the bound", "{\"x\":[" + repeat("{},", max - 3) + "{}]}", false},
      {"numbers past the bound", "{\"mode\":\"game\",\"x\":[" + repeat("0,", 60000) + "0]}", false},
      {"keys past the bound", "{" + repeat("\"k\":0,", max) + "\"mode\":\"game\"}", false},
      {"arrays past the bound", "[" + repeat("[],", 20000) + "[]]", false},
      {"a long string is one value", "{\"x\":\"" + std::string(60000, 'a') + "\",\"mode\":\"game\"}", true},
      {"what follows the first value is not counted", "{\"mode\":\"game\"}" + repeat("[],", 20000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = kv::RequestObject::decode(c.body);
    EXPECT_EQ(static_cast<bool>(obj), c.ok) << (obj ? "" : obj.error().text);
  }
  // A whole document (state.json) has no such bound.
  EXPECT_TRUE(kv::RequestObject::decodeWhole("{\"x\":[" + repeat("{},", 5000) + "{}]}"));
}

TEST(RequestObject, RawValuesComeAsTrees) {
  auto obj = kv::RequestObject::decodeWhole(
      R"({"custom_rules":[{"domain":"a.com","action":"vpn"},null],"device_policies":{"192.168.1.2":"direct"},"n":null})");
  ASSERT_TRUE(obj) << obj.error().text;
  auto rules = obj->raw("Custom_Rules");
  ASSERT_TRUE(rules);
  EXPECT_EQ(kv::encodeJSON(*rules), R"([{"domain":"a.com","action":"vpn"},null])");
  auto policies = obj->raw("device_policies");
  ASSERT_TRUE(policies && policies->is_object());
  EXPECT_EQ((*policies)["192.168.1.2"], "direct");
  EXPECT_FALSE(obj->raw("n"));
  EXPECT_FALSE(obj->raw("absent"));
  // Copies share one document and read alike.
  kv::RequestObject copy = *obj;
  EXPECT_EQ(kv::encodeJSON(*copy.raw("custom_rules")), kv::encodeJSON(*rules));
}

TEST(Unicode, UpperCasesEveryScript) {
  EXPECT_EQ(kv::toUpperUTF8("авто ёж game"), "АВТО ЁЖ GAME");
  EXPECT_EQ(kv::toUpperUTF8("Игровой 🇫🇮"), "ИГРОВОЙ 🇫🇮");
  EXPECT_EQ(kv::toUpperUTF8("straße ü"), "STRAßE Ü");  // simple mapping: ß stays
  EXPECT_EQ(kv::toUpperUTF8(std::string("a\xff") + "b"), std::string("A\xff") + "B");
}

}  // namespace
