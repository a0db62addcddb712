#include "router/metrics.h"

#include <gtest/gtest.h>

#include "fs_root_guard.h"
#include "support/test_support.h"

namespace {

using kv::MemoryFigures;

TEST(Metrics, Uptime) {
  struct Case {
    const char* name;
    const char* text;
    int64_t want;
  } cases[] = {
      {"fraction dropped", "93784.99 180034.12\n", 93784},
      {"single field", "12", 12},
      {"leading blanks", "   7.5\n", 7},
      {"not a number", "abc 1.0", 0},
      {"trailing garbage", "12s 1.0", 0},
      {"empty", "", 0},
      {"infinity", "inf 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::parseUptime(c.text), c.want);
  }
}

TEST(Metrics, LoadAverage) {
  EXPECT_EQ(kv::parseLoadAvg("0.42 0.37 0.31 2/118 4242\n"), "0.42 0.37 0.31");
  EXPECT_EQ(kv::parseLoadAvg("1.00\t2.00   3.00"), "1.00 2.00 3.00");
  EXPECT_EQ(kv::parseLoadAvg("0.42 0.37\n"), "");
  EXPECT_EQ(kv::parseLoadAvg(""), "");
}

TEST(Metrics, Memory) {
  struct Case {
    const char* name;
    const char* text;
    MemoryFigures want;
  } cases[] = {
      {"half used", "MemTotal: 512000 kB\nMemAvailable: 256000 kB\nMemFree: 1000 kB\n", {500, 250, 50}},
      {"free without available", "MemTotal: 512000 kB\nMemFree: 128000 kB\n", {500, 375, 75}},
      {"available zero falls back to free",
       "MemTotal: 512000 kB\nMemFree: 384000 kB\nMemAvailable: 0 kB\n",
       {500, 125, 25}},
      {"later line wins", "MemTotal: 1024 kB\nMemTotal: 512000 kB\nMemAvailable: 256000 kB\n", {500, 250, 50}},
      {"total below one MiB divides by one", "MemTotal: 1000 kB\nMemFree: 0 kB\n", {0, 0, 0}},
      {"tiny total, used counted in MiB", "MemTotal: 1023 kB\nMemAvailable: -2048 kB\n", {0, 2, 200}},
      {"base above total gives zero used", "MemTotal: 10240 kB\nMemAvailable: 20480 kB\n", {10, 0, 0}},
      {"unparsable total", "MemTotal: lots kB\nMemFree: 10 kB\n", {0, 0, 0}},
      {"missing total", "MemFree: 1024 kB\nMemAvailable: 2048 kB\n", {0, 0, 0}},
      {"name compared exactly", "memtotal: 512000 kB\nMemTotal 512000 kB\n", {0, 0, 0}},
      {"unit ignored, one-field line skipped", "MemTotal: 2048\nMemFree:\nMemAvailable: 1024 MB\n", {2, 1, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFigures got = kv::parseMeminfo(c.text);
    EXPECT_EQ(got.totalM, c.want.totalM);
    EXPECT_EQ(got.usedM, c.want.usedM);
    EXPECT_EQ(got.pct, c.want.pct);
  }
}

TEST(Metrics, Temperature) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"millidegrees", "45000\n", 45},      {"degrees up to 1000", "1000", 1000}, {"just above 1000", "1001", 1},
      {"blanks trimmed", "  52000 \n", 52}, {"zero", "0", std::nullopt},          {"negative", "-5000", std::nullopt},
      {"text", "hot", std::nullopt},        {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::parseTemperature(c.text), c.want);
  }
}

TEST(Metrics, TrafficInterfaceChoice) {
  const std::string header =
      "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|bytes\n";
  auto line = [](const std::string& name, const std::string& rx, const std::string& tx) {
    return name + ": " + rx + " 1 0 0 0 0 0 0 " + tx + " 1 0 0 0 0 0 0\n";
  };
  struct Case {
    const char* name;
    std::string text;
    uint64_t rx, tx;
  } cases[] = {
      {"equal sums keep the first", header + line("br-lan", "200", "100") + line("wan", "150", "150"), 200, 100},
      {"bigger sum wins", header + line("eth0", "1", "2") + line("wan", "10", "20"), 10, 20},
      {"tun wins wherever it stands", header + line("  kv-tun", "7", "8") + line("br-lan", "900", "900"), 7, 8},
      {"tun after the others", header + line("br-lan", "900", "900") + line("kv-tun", "7", "8"), 7, 8},
      {"other interfaces ignored", header + line("lo", "5000", "5000") + line("wlan0", "9", "9"), 0, 0},
      {"short tun line ignored", header + "kv-tun: 1 2 3 4 5 6 7 8\n" + line("eth0", "3", "4"), 3, 4},
      {"unparsable counter is zero", header + line("eth0", "x", "40"), 0, 40},
      {"counters beyond 32 bits", header + line("eth0", "18000000000000000000", "1"), 18000000000000000000ULL, 1},
      {"no named interface", header, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rx, tx] = kv::parseNetDev(c.text);
    EXPECT_EQ(rx, c.rx);
    EXPECT_EQ(tx, c.tx);
  }
}

TEST(Metrics, ReadFromRouterFiles) {
  kvtest::FsRootGuard root(kvtest::routerFixtureRoot());
  kv::SystemMetrics m = kv::readSystemMetrics("singbox");
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(m)),
            R"({"uptime_sec":93784,"mem_total_mb":240,"mem_used_mb":120,"mem_pct":50,"load_avg":"0.42 0.37 0.31",)"
            R"("temp_c":52,"rx_bytes":777000000,"tx_bytes":111000000,"active_connections":0,"core_type":"singbox"})");
}

TEST(Metrics, SourcesAreIndependent) {
  kvtest::TempDir dir;
  kvtest::FsRootGuard root(dir.path());
  // Only the second temperature source and the memory file exist; the first
  // temperature source holds no usable value.
  kvtest::writeText(dir.file("sys/class/thermal/thermal_zone0/temp"), "0\n");
  kvtest::writeText(dir.file("sys/class/hwmon/hwmon0/temp1_input"), "61000\n");
  kvtest::writeText(dir.file("proc/meminfo"), "MemTotal: 102400 kB\nMemFree: 51200 kB\n");
  kv::SystemMetrics m = kv::readSystemMetrics("mihomo");
  EXPECT_EQ(m.TempC, 61);
  EXPECT_EQ(m.MemTotalM, 100);
  EXPECT_EQ(m.MemUsedM, 50);
  EXPECT_EQ(m.MemPct, 50);
  EXPECT_EQ(m.UptimeSec, 0);
  EXPECT_EQ(m.LoadAvg, "");
  EXPECT_EQ(m.RxBytes, 0u);
  EXPECT_EQ(m.CoreType, "mihomo");
}

TEST(Metrics, NothingReadable) {
  kvtest::TempDir dir;
  kvtest::FsRootGuard root(dir.path());
  EXPECT_EQ(kv::encodeJSON(kv::toJSON(kv::readSystemMetrics("mihomo"))),
            R"({"uptime_sec":0,"mem_total_mb":0,"mem_used_mb":0,"mem_pct":0,"load_avg":"","temp_c":0,)"
            R"("rx_bytes":0,"tx_bytes":0,"active_connections":0,"core_type":"mihomo"})");
}

}  // namespace
