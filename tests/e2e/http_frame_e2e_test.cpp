// The HTTP frame of the built program: what a device on the home network can
// send it (huge bodies, IPv6) and what it must still do afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

using kvtest::kMemoryFigures;

// Private (anonymous) resident memory of a process in KiB, -1 when unknown.
long rssAnonKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// The release program on a scratch data folder, with recording nft and
// iptables first on PATH.
class Program {
 public:
  explicit Program(const std::string& listenHost = "127.0.0.1") {
    bin_ = dir_.file("bin");
    for (const char* tool : {"nft", "iptables", "ip6tables"}) {
      kvtest::writeScript(bin_, tool, std::string("echo \"") + tool + " $*\" >> " + bin_ + "/firewall.log\n");
    }
    port_ = kvtest::freePort();
    const char* path = std::getenv("PATH");
    child_ = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_AGENT_BIN, "-listen", listenHost + ":" + std::to_string(port_), "-data",
                                 dir_.file("data"), "-mihomo", dir_.file("no-core"), "-mihomo-api",
                                 "127.0.0.1:" + std::to_string(kvtest::freePort())},
        std::map<std::string, std::string>{{"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")}}, dir_.path());
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string output() const { return child_->output(); }
  int statusOf(const std::string& host, const std::string& path) const {
    return kvtest::rawHttp(host, port_, "GET " + path + " HTTP/1.1\r\nHost: router\r\n\r\n").status;
  }
  bool serving() const {
    return kvtest::waitFor([&] { return statusOf("127.0.0.1", "/api/status") == 200; });
  }
  // RssAnon once warm and settled: the worker threads of the warm-up have
  // ended and handed their memory back.
  long settledMemory() const {
    for (int i = 0; i < 5; ++i) (void)statusOf("127.0.0.1", "/api/status");
    return kvtest::settledReading([&] { return rssAnonKiB(pid()); });
  }

 private:
  kvtest::TempDir dir_;
  std::string bin_;
  int port_ = 0;
  std::unique_ptr<kvtest::Child> child_;
};

std::string postHead(int port, const std::string& framing) {
  return "POST /api/toggle HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: curl/7.88.1\r\nContent-Type: application/json\r\n" + framing + "\r\n";
}

TEST(ProgramFrame, HugeBodiesAreRefusedAndTheMemoryStaysWhereItWas) {
  Program agent;
  ASSERT_TRUE(agent.serving()) << agent.output();
  const long idle = agent.settledMemory();
  ASSERT_GT(idle, 0);
  const std::string tooLarge = "{\"error\":\"слишком большой запрос\"}\n";
  constexpr size_t kBody = 48u * 1024 * 1024;

  // Announced: refused before a byte of it is read.
  {
    kvtest::RawConnection conn("127.0.0.1", agent.port());
    ASSERT_TRUE(conn.send(postHead(agent.port(), "Content-Length: " + std::to_string(kBody) + "\r\n")));
    auto r = conn.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    EXPECT_TRUE(conn.closedByPeer());
  }

  // Chunked, so the length is not known up front: sent whole while the
  // program's private memory is watched.
  std::atomic<bool> sending{true};
  std::atomic<long> peak{0};
  std::thread watch([&] {
    while (sending) {
      peak = std::max(peak.load(), rssAnonKiB(agent.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  kvtest::RawReply chunked;
  {
    kvtest::RawConnection conn("127.0.0.1", agent.port());
    bool sent = conn.send(postHead(agent.port(), "Transfer-Encoding: chunked\r\n"));
    const std::string piece = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
    for (size_t n = 0; sent && n < kBody; n += 0x10000) sent = conn.send(piece);
    sent = sent && conn.send("0\r\n\r\n");
    EXPECT_TRUE(sent);
    chunked = conn.read();
  }
  sending = false;
  watch.join();
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, tooLarge);
  // Nothing of the 48 MiB was kept while it came in.
  if (kMemoryFigures) {
    EXPECT_LT(peak - idle, 4 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  }

  // A body just under the limit is read (and refused by the handler) ...
  auto near = kvtest::rawHttp("127.0.0.1", agent.port(),
                              postHead(agent.port(), "Content-Length: 60000\r\n") + std::string(60000, ' '));
  EXPECT_EQ(near.status, 400);
  // ... and the program answers as before, its memory back where it was.
  EXPECT_EQ(agent.statusOf("127.0.0.1", "/api/status"), 200);
  if (kMemoryFigures) {
    EXPECT_TRUE(kvtest::waitFor([&] { return rssAnonKiB(agent.pid()) < idle + 512; }, 15s))
        << "idle " << idle << " KiB, now " << rssAnonKiB(agent.pid()) << " KiB";
  }
}

TEST(ProgramFrame, AnEmptyListenHostServesIPv4AndIPv6) {
  Program agent("");
  ASSERT_TRUE(agent.serving()) << agent.output();
  EXPECT_EQ(agent.statusOf("::1", "/api/status"), 200);
  EXPECT_EQ(agent.statusOf("::1", "/"), 200);
  EXPECT_EQ(agent.statusOf("127.0.0.1", "/"), 200);
}

}  // namespace
