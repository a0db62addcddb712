#include "router/update_trial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform.h"
#include "router/self_update.h"
#include "support/test_support.h"

namespace {

namespace ota = kv::ota;

class UpdateTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.file("kelvanor-router");
    kvtest::writeText(program, "build A", 0755);
    ota::setTargetOverride(program);
  }
  void TearDown() override { ota::setTargetOverride(""); }
  kvtest::TempDir dir;
  std::string program;
};

TEST_F(UpdateTrial, PreviousProgramIsASecondNameOfTheSameFile) {
  kvtest::writeText(program + ".prev", "a stale one", 0644);
  ASSERT_TRUE(ota::keepPrevious(program).has_value());
  EXPECT_EQ(kvtest::readText(program + ".prev"), "build A");
  EXPECT_EQ(kvtest::fileMode(program + ".prev"), 0755u);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(program.c_str(), &a), 0);
  ASSERT_EQ(::stat((program + ".prev").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link, no copy, where the file system has them";
  EXPECT_FALSE(kvtest::exists(program + ".prev.tmp"));
}

TEST_F(UpdateTrial, ATrialStartsAtZeroAndForgetsAnOldRollback) {
  kvtest::writeText(program + ".rolledback", "3\n");
  ASSERT_TRUE(ota::beginTrial(program).has_value());
  EXPECT_EQ(kvtest::readText(program + ".trial"), "0\n");
  EXPECT_FALSE(kvtest::exists(program + ".rolledback"));
}

TEST_F(UpdateTrial, ARollbackIsReportedOnceInLastError) {
  kvtest::writeText(program + ".rolledback", "3\n");
  auto state = kv::LoadState(dir.file("data/state.json"));
  ASSERT_TRUE(state.has_value());
  ota::reportRollback(**state);
  const std::string message = std::string("обновление не запустилось, возвращена версия ") + kv::kAgentVersion;
  EXPECT_EQ((*state)->Snapshot().LastError, message);
  EXPECT_FALSE(kvtest::exists(program + ".rolledback"));
  auto saved = kv::LoadState(dir.file("data/state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->Snapshot().LastError, message);

  (*state)->update([](kv::StateData& s) { s.LastError = "later"; });
  ota::reportRollback(**state);  // no marker: nothing to report
  EXPECT_EQ((*state)->Snapshot().LastError, "later");
}

TEST_F(UpdateTrial, TheTrialEndsOnceTheProgramHasServed) {
  kvtest::writeText(program + ".trial", "1\n");
  ota::endTrialAfterServing(std::chrono::milliseconds(200));
  EXPECT_TRUE(kvtest::exists(program + ".trial")) << "ended before its time";
  EXPECT_TRUE(kvtest::waitFor([&] { return !kvtest::exists(program + ".trial"); }));
}

}  // namespace
