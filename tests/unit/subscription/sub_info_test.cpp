// The subscription-userinfo header, field by field.
#include "subscription/sub_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kv::SubInfo;
using std::nullopt;

struct Case {
  const char* name;
  std::string header;
  std::optional<SubInfo> want;
};

TEST(SubInfoHeader, FieldsAreOptionalAndBadValuesIgnored) {
  const Case cases[] = {
      {"complete", "upload=1000; download=2000; total=100000000000; expire=1799999999",
       SubInfo{1000, 2000, 100000000000, 1799999999}},
      {"no blanks, other order, any case", "EXPIRE=5;Total=4;download=3;upload=2", SubInfo{2, 3, 4, 5}},
      {"partial: quota only", "total=107374182400", SubInfo{nullopt, nullopt, 107374182400, nullopt}},
      {"partial: used and date, no quota", "upload=1; download=2; expire=0", SubInfo{1, 2, nullopt, 0}},
      {"garbage beside good fields", "upload=12abc; download=-5; total=1e9; expire=77; x=1; ; =; total2=3",
       SubInfo{nullopt, nullopt, nullopt, 77}},
      {"largest 63-bit number", "total=9223372036854775807", SubInfo{nullopt, nullopt, 9223372036854775807LL, nullopt}},
      {"overflowing numbers are ignored", "total=9223372036854775808; upload=99999999999999999999; download=3",
       SubInfo{nullopt, 3, nullopt, nullopt}},
      {"a later field wins", "total=1; total=2", SubInfo{nullopt, nullopt, 2, nullopt}},
      {"nothing usable", "hello world; upload=; download=abc", nullopt},
      {"empty", "", nullopt},
      {"too long as a whole", "total=5;" + std::string(600, ' '), nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::parseSubInfo(c.header), c.want);
  }
}

}  // namespace
