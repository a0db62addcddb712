#include "core/go_fold.h"

#include <gtest/gtest.h>

namespace {

TEST(FoldsTo, AsGoMatchesMemberNames) {
  struct Case {
    std::string name;
    const char* field;
    bool want;
  };
  const Case cases[] = {
      {"listen", "listen", true},
      {"Listen", "listen", true},
      {"LISTEN", "listen", true},
      {"li\xC5\xBFten", "listen", true},  // long s folds to s
      {"LI\xC5\xBFTEN", "listen", true},
      {"\xE2\x84\xAAind", "kind", true},  // the Kelvin sign folds to k
      {"\xE2\x84\xAA"
       "IND",
       "kind", true},
      {"cla\xC5\xBFh_API", "clash_api", true},
      {"l\xC4\xB1sten", "listen", false},    // dotless i: Turkic folding only
      {"L\xC4\xB0STEN", "listen", false},    // dotted capital I: likewise
      {"li\xEF\xAC\x85n", "listen", false},  // the "st" ligature folds to two letters: not a simple fold
      {"clash-api", "clash_api", false},
      {"listen ", "listen", false},
      {"liste", "listen", false},
      {"listens", "listen", false},
      {"", "listen", false},
      {"\xC5\xBF", "k", false},
      {"\xE2\x84\xAA", "s", false},
      {"\xC5", "s", false},  // a cut sequence
      {"path", "path", true},
      {"pa\xC3\x9Eh", "path", false},  // thorn is no t
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.field);
    EXPECT_EQ(kv::foldsTo(c.name, c.field), c.want);
  }
}

}  // namespace
