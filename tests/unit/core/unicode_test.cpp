#include "core/unicode.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <string>

namespace {

// The compiled-in table against the C library's own mapping in C.UTF-8 on
// this machine (the table is generated from it at build time): every code
// point, so a fault in the generator's ranges or in the lookup shows.
TEST(Unicode, CompiledTableMatchesTheCLibraryForEveryCodePoint) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) FAIL() << "no C.UTF-8 locale on this machine";
  size_t mapped = 0, differ = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto want = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    if (want != cp) ++mapped;
    if (kv::toUpper(cp) != want && differ++ < 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp) << ": table gives U+"
                    << static_cast<unsigned>(kv::toUpper(cp)) << ", the C library U+" << static_cast<unsigned>(want);
    }
  }
  freelocale(loc);
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(mapped, 1000u);
}

TEST(Unicode, UpperCasesWithoutAnyLocale) {
  // The process's own locale stays "C" (no setlocale anywhere): the result
  // must not depend on it.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"Cyrillic", "авто ёж ѓ", "АВТО ЁЖ Ѓ"},
      {"Greek", "αβγ ως", "ΑΒΓ ΩΣ"},
      {"Latin Extended-A pairs", "āăą ł ŉ", "ĀĂĄ Ł ŉ"},
      {"Armenian", "աբգ", "ԱԲԳ"},
      {"fullwidth", "ｇａｍｅ", "ＧＡＭＥ"},
      {"Deseret (4-byte)", "\U00010428", "\U00010400"},
      {"dotless i and long s", "ı ſ", "I S"},
      {"no simple upper case", "ß ŉ", "ß ŉ"},
      {"invalid bytes pass", std::string("a\xff") + "b\xc3", std::string("A\xff") + "B\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::toUpperUTF8(c.in), c.want);
  }
}

// The encoder at each length's boundaries, against the bytes the standard gives.
TEST(Unicode, AppendsUTF8AtEveryLengthBoundary) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    kv::appendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
