#include "core/json_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

using kv::JSONView;

std::string pretty(std::string_view text, const kv::JSONEdits& edits = {}) {
  auto doc = JSONView::parse(text);
  EXPECT_TRUE(doc) << doc.error().text;
  if (!doc) return "";
  std::string out;
  auto st = kv::writePretty(*doc, edits, out, 1u << 20);
  EXPECT_TRUE(st) << st.error().text;
  return out;
}

// Where both readers take input of valid UTF-8, they agree on what is JSON.
TEST(JSONView, AcceptsWhatAStrictReaderAccepts) {
  const char* cases[] = {
      "{}",
      "[]",
      "0",
      "-0",
      "1.5e-3",
      "\"x\"",
      "true",
      "null",
      " \n\t{\"a\" : [1 , {\"b\":null}] } \r\n",
      "{\"a\":1,\"a\":2}",
      "[1e400]",
      "[-]",
      "[01]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[+1]",
      "[1,]",
      "{\"a\":1,}",
      "{,}",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "[tru]",
      "[nul]",
      "[True]",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"a\tb\"",
      "\"abc",
      "[1] [2]",
      "{}x",
      "",
      "   ",
      "[[]]]",
      "[\"\\/\\b\\f\"]",
      "/* c */ {}",
      "{\"a\":1}//",
      "[1 2]",
      "[\"a\" \"b\"]",
      "[NaN]",
      "[Infinity]",
      "[-Infinity]",
      "\xEF\xBB\xBF{\"bom\":1}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    bool strict = true;
    try {
      kv::Json parsed = kv::Json::parse(c);
      (void)parsed;
    } catch (const kv::Json::exception&) {
      strict = false;
    }
    auto ours = JSONView::parse(c);
    EXPECT_EQ(static_cast<bool>(ours), strict) << (ours ? "" : ours.error().text);
  }
}

TEST(JSONView, StringsDecodeLikeTheCoresOwnReader) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u0416\u20ac")",
       "é"
       "Ж"
       "€"},
      {R"("\ud83d\ude80")", "🚀"},
      {R"("\u0000")", std::string(1, '\0')},
      // Accepted as the cores' Go reader accepts them: U+FFFD in their place.
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD"},                              // a cut sequence is one replacement
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JSONView::parse(c.text);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(doc->string(0), c.want);
    EXPECT_TRUE(doc->stringIs(0, c.want));
  }
}

TEST(JSONView, MembersAndTheirOrder) {
  auto doc = JSONView::parse(R"({"a":1,"b":{"c":[1,2,{"d":3}]},"a":"last","\u0065":true})");
  ASSERT_TRUE(doc);
  auto a = doc->member(0, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(doc->string(*a), "last");
  EXPECT_TRUE(doc->member(0, "e", JSONView::Type::True));
  EXPECT_FALSE(doc->member(0, "a", JSONView::Type::Number));
  EXPECT_FALSE(doc->member(0, "z"));
  auto c = doc->member(*doc->member(0, "b"), "c", JSONView::Type::Array);
  ASSERT_TRUE(c);
  std::vector<std::string> kinds;
  for (JSONView::Node n = *c + 1; n < doc->end(*c); n = doc->end(n)) kinds.emplace_back(kv::typeName(doc->type(n)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"number", "number", "object"}));
  EXPECT_EQ(doc->end(0), doc->nodeCount());
}

TEST(JSONView, LimitsOnValuesAndTheFirstValueOnly) {
  JSONView::Limits few;
  few.maxValues = 5;  // {"a":[1,2]} is five: the object, the key, the array, two numbers
  EXPECT_TRUE(JSONView::parse(R"({"a":[1,2]})", few));
  auto over = JSONView::parse(R"({"a":[1,2,3]})", few);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "json: document has more than 5 values");
  EXPECT_FALSE(JSONView::parse(R"({"a":[1],"b":1})", few)) << "keys count";

  JSONView::Limits first;
  first.firstValueOnly = true;
  for (const char* text : {R"({"a":1} {"a":2} garbage)", R"({"a":1}})", "{\"a\":1}\n[[["}) {
    SCOPED_TRACE(text);
    auto doc = JSONView::parse(text, first);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(doc->integer(*doc->member(0, "a")), 1);
    EXPECT_FALSE(JSONView::parse(text)) << "a whole document must end with its value";
  }
  EXPECT_FALSE(JSONView::parse(R"({"a":)", first));
  EXPECT_FALSE(JSONView::parse("", first));
}

TEST(JSONView, IntegersAndTrees) {
  auto doc = JSONView::parse(R"([7,-0,1.5,1e2,9223372036854775807,9223372036854775808,"7",null])");
  ASSERT_TRUE(doc);
  std::vector<std::optional<long long>> got;
  doc->forEachElement(0, [&](JSONView::Node n) { got.push_back(doc->integer(n)); });
  const std::vector<std::optional<long long>> want = {
      7, 0, std::nullopt, std::nullopt, 9223372036854775807LL, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(got, want);

  auto obj = JSONView::parse(R"({"b":[1,2.5,"x",{"c":null}],"a":true,"b":false,"\u0064":"\u00e9"})");
  ASSERT_TRUE(obj);
  // Members keep their order; a later duplicate replaces the earlier value in its place.
  EXPECT_EQ(kv::encodeJSON(obj->toJSON(0)), R"({"b":false,"a":true,"d":"é"})");
  EXPECT_EQ(kv::encodeJSON(JSONView::parse(R"([1,2.5,"x",{"c":null}])")->toJSON(0)), R"([1,2.5,"x",{"c":null}])");
}

// Without edits the output is what encodeJSON(value, 2) makes of the same
// document (numbers aside, which travel as doubles here).
TEST(JSONView, WritesWhatTheEncoderWrites) {
  const char* cases[] = {
      R"({"b":1,"a":[true,false,null,"x"],"c":{},"d":[],"e":[{}],"f":[[]]})",
      R"({"z":{"y":{"x":{"w":[1,[2,[3]]]}}}})",
      R"({"dup":1,"dup":{"later":"wins"},"Dup":2})",
      R"({"html":"<script>&</script>","sep":"\u2028\u2029","ctl":"\u0001\u001f\u007f","esc":"\"\\\/\n"})",
      R"({"ключ":"значение","🚀 KELVANOR VPN":"🇳🇱","\u00e9":"e\u0301"})",
      R"({"k\u0041":1,"kA":2,"k\"q":3})",
      R"([1,-2,0,-0,123456789012345,"mixed",{"a":null}])",
      R"("just text")",
      "  {  \"ws\" : [ 1 , 2 ] }  ",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(pretty(c), kv::encodeJSON(kv::Json::parse(c), 2));
  }
}

TEST(JSONView, EditsRemoveSetAndAppend) {
  const std::string text = R"({"keep":1,"gone":2,"obj":{"x":1,"y":[1]},"list":[1],"empty":[],"o2":{}})";
  auto doc = JSONView::parse(text);
  ASSERT_TRUE(doc);
  kv::JSONEdits edits;
  edits.object(0).removed.emplace_back("gone");
  edits.object(0).set.emplace_back("added", kv::Json{{"n", 255}, {"s", "<x>"}, {"l", kv::Json::array({1.5, false})}});
  edits.object(0).set.emplace_back("keep", "replaced");
  auto obj = doc->member(0, "obj");
  edits.object(*obj).removed.emplace_back("x");
  edits.object(*obj).removed.emplace_back("y");
  edits.appended[*doc->member(0, "list")].push_back(kv::Json{{"t", "tun"}});
  edits.appended[*doc->member(0, "empty")].push_back(2);
  edits.object(*doc->member(0, "o2")).set.emplace_back("k", kv::Json::object());
  std::string out;
  ASSERT_TRUE(kv::writePretty(*doc, edits, out, 1u << 20));
  kv::Json want = kv::Json::parse(text);
  want.erase("gone");
  want["added"] = kv::Json{{"n", 255}, {"s", "<x>"}, {"l", kv::Json::array({1.5, false})}};
  want["keep"] = "replaced";
  want["obj"] = kv::Json::object();
  want["list"].push_back(kv::Json{{"t", "tun"}});
  want["empty"].push_back(2);
  want["o2"]["k"] = kv::Json::object();
  EXPECT_EQ(out, kv::encodeJSON(want, 2));
}

TEST(JSONView, OutputCapStopsTheWriter) {
  auto doc = JSONView::parse(R"({"a":[1,2,3,4,5,6,7,8,9,10]})");
  ASSERT_TRUE(doc);
  std::string out;
  auto st = kv::writePretty(*doc, {}, out, 40);
  ASSERT_FALSE(st);
  EXPECT_LT(out.size(), 60u);
}

TEST(ShortestNumber, PlainDigitsBelow1e21) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-3.0, "-3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {9007199254740992.0, "9007199254740992"},
      {9223372036854775808.0, "9223372036854776000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},  // the largest double below 1e21
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {-1.25e-10, "-1.25e-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    kv::appendShortestNumber(out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

// Every output reads back to the same double, and only magnitudes outside
// [1e-6, 1e21) take an exponent.
TEST(ShortestNumber, ReadsBackExactly) {
  std::mt19937_64 rng(20240615);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    if (i % 2 == 0) d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 90) - 20);
    std::string out;
    kv::appendShortestNumber(out, d);
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), d == 0 ? 0.0 : d) << out;
    const double a = std::fabs(d);
    const bool exponent = out.find('e') != std::string::npos;
    ASSERT_EQ(exponent, a != 0 && (a < 1e-6 || a >= 1e21)) << out;
  }
}

}  // namespace
