// The core's log ring and the writer that splits output chunks into lines.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "proxy/mihomo_manager.h"

namespace {

// The text after a "[HH:MM:SS] " stamp with a valid 24-hour time, or
// nullopt when the stamp is malformed.
std::optional<std::string> unstamp(const std::string& line) {
  auto digits = [&](size_t at, int max) {
    if (!std::isdigit(static_cast<unsigned char>(line[at])) ||
        !std::isdigit(static_cast<unsigned char>(line[at + 1]))) {
      return false;
    }
    return (line[at] - '0') * 10 + (line[at + 1] - '0') <= max;
  };
  if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line.compare(9, 2, "] ") != 0) {
    return std::nullopt;
  }
  if (!digits(1, 23) || !digits(4, 59) || !digits(7, 59)) return std::nullopt;
  return line.substr(11);
}

kv::MihomoManager newManager() { return {"mihomo", "/nonexistent/core", "/nonexistent/data", "127.0.0.1:1", ""}; }

TEST(LogWriter, SplitsEachChunkOnItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"blank pieces dropped, kept ones untrimmed", {"a\n\n  \r\nb"}, {"a", "b"}},
      {"carriage return stays with the line", {" x\r\n"}, {" x\r"}},
      {"no carry-over between chunks", {"hel", "lo\nworld\n"}, {"hel", "lo", "world"}},
      {"only line feeds", {"\n\n\n"}, {}},
      {"empty chunk", {""}, {}},
      {"tab-only piece dropped", {"\t\n ok \n"}, {" ok "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    kv::logWriter w{[&got](std::string_view line) { got.emplace_back(line); }};
    for (const auto& chunk : c.chunks) {
      auto n = w.Write(chunk);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, chunk.size());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(LogWriter, WithoutCallbackStillConsumesChunk) {
  kv::logWriter w;
  auto n = w.Write("line one\nline two\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 18u);
}

TEST(LogRing, EntriesAreStampedAndTrimmed) {
  auto m = newManager();
  kv::logWriter w{[&m](std::string_view line) { m.appendLog(line); }};
  const std::string chunk = "a\n\n  \r\nb";
  EXPECT_EQ(*w.Write(chunk), chunk.size());
  m.appendLog("  padded line \r\n");

  auto logs = m.RecentLogs(0);
  ASSERT_EQ(logs.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& line : logs) {
    auto text = unstamp(line);
    ASSERT_TRUE(text) << line;
    texts.push_back(*text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "padded line"}));
}

TEST(LogRing, KeepsNewest120) {
  auto m = newManager();
  for (int i = 1; i <= 121; ++i) m.appendLog("line " + std::to_string(i));
  auto all = m.RecentLogs(0);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_TRUE(all.front().ends_with("] line 2")) << all.front();
  EXPECT_TRUE(all.back().ends_with("] line 121")) << all.back();
}

TEST(LogRing, RecentLogsCounts) {
  auto m = newManager();
  EXPECT_TRUE(m.RecentLogs(40).empty());
  for (int i = 1; i <= 10; ++i) m.appendLog("l" + std::to_string(i));
  struct Case {
    const char* name;
    int n;
    size_t wantSize;
    const char* wantFirst;
  } cases[] = {
      {"zero gives all", 0, 10, "] l1"},  {"negative gives all", -5, 10, "] l1"},       {"exact count", 10, 10, "] l1"},
      {"more than held", 40, 10, "] l1"}, {"newest three, oldest first", 3, 3, "] l8"}, {"one", 1, 1, "] l10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.RecentLogs(c.n);
    ASSERT_EQ(got.size(), c.wantSize);
    EXPECT_TRUE(got.front().ends_with(c.wantFirst)) << got.front();
    EXPECT_TRUE(got.back().ends_with("] l10")) << got.back();
  }
  // A copy: changing it leaves the ring alone.
  auto copy = m.RecentLogs(0);
  copy.clear();
  EXPECT_EQ(m.RecentLogs(0).size(), 10u);
}

}  // namespace
