// Pure parts of the controller client: URL base, escaping, the choice of the
// main selector group and the latency answer.
#include <gtest/gtest.h>

#include "proxy/controller_owner.h"
#include "proxy/mihomo_manager.h"

namespace {

TEST(ControllerBase, SchemeRule) {
  struct Case {
    const char* name;
    const char* addr;
    const char* want;
  } cases[] = {
      {"plain address", "127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"http kept", "http://10.0.0.1:9090", "http://10.0.0.1:9090"},
      {"https kept", "https://core.lan", "https://core.lan"},
      {"capital scheme is not a scheme", "HTTP://core:1", "http://HTTP://core:1"},
      {"empty", "", "http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::controllerBase(c.addr), c.want);
  }
}

TEST(Escaping, PathSegmentAndQueryValue) {
  struct Case {
    const char* name;
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"target group", "🚀 KELVANOR VPN", "%F0%9F%9A%80%20KELVANOR%20VPN", "%F0%9F%9A%80+KELVANOR+VPN"},
      {"slash and query bytes", "a/b?c#d%e", "a%2Fb%3Fc%23d%25e", "a%2Fb%3Fc%23d%25e"},
      {"path keeps sub-delims", "$&+:=@-_.~", "$&+:=@-_.~", "%24%26%2B%3A%3D%40-_.~"},
      {"cyrillic and bar", "Авто | Б", "%D0%90%D0%B2%D1%82%D0%BE%20%7C%20%D0%91",
       "%D0%90%D0%B2%D1%82%D0%BE+%7C+%D0%91"},
      {"connectivity url", "http://www.gstatic.com/generate_204", "http:%2F%2Fwww.gstatic.com%2Fgenerate_204",
       "http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"},
      {"other ascii", "a,b;c!'()*\"", "a%2Cb%3Bc%21%27%28%29%2A%22", "a%2Cb%3Bc%21%27%28%29%2A%22"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::escapePathSegment(c.in), c.path);
    EXPECT_EQ(kv::escapeQueryValue(c.in), c.query);
  }
  // Bytes outside ASCII are escaped one by one, invalid UTF-8 included.
  EXPECT_EQ(kv::escapePathSegment(std::string("\xFF\x00z", 3)), "%FF%00z");
}

TEST(MainGroup, ChoiceAndMembers) {
  struct Case {
    const char* name;
    const char* json;
    std::string wantGroup;
    std::string wantNow;
    std::vector<kv::ProxyInfo> wantProxies;
  } cases[] = {
      {"kelvanor wins over selectors sorted before and after",
       R"({"proxies":{"A first":{"type":"Selector","now":"x","all":[]},
           "🚀 KELVANOR VPN":{"type":"Selector","now":"NL","all":["NL","DE"]},
           "zz last":{"type":"Selector","now":"y","all":[]},
           "NL":{"type":"Vless","history":[{"delay":10},{"delay":42}]},
           "DE":{"type":"Trojan","history":[]}}})",
       "🚀 KELVANOR VPN",
       "NL",
       {{"NL", "Vless", 42}, {"DE", "Trojan", 0}}},
      {"mixed case kelvanor counts, name field ignored",
       R"({"proxies":{"A":{"type":"Selector","all":[]},"my KelVanor":{"type":"Selector","name":"other","now":"n","all":[]}}})",
       "my KelVanor",
       "n",
       {}},
      {"lower-case selector type counts, GLOBAL skipped",
       R"({"proxies":{"GLOBAL":{"type":"Selector","all":["DIRECT"]},"auto":{"type":"URLTest","all":["p"]},
           "main":{"type":"selector","now":"p","all":["p"]},"p":{"type":"Vless"}}})",
       "main",
       "p",
       {{"p", "Vless", 0}}},
      {"lower-case global is an ordinary selector",
       R"({"proxies":{"GLOBAL":{"type":"Selector","all":[]},"global":{"type":"Selector","now":"a","all":["a"]}}})",
       "global",
       "a",
       {{"a", "", 0}}},
      {"missing member and last delay zero",
       R"({"proxies":{"KELVANOR":{"type":"Selector","now":"gone","all":["gone","flaky"]},
           "flaky":{"type":"Hysteria2","history":[{"delay":120},{"delay":0}]}},"extra":1})",
       "KELVANOR",
       "gone",
       {{"gone", "", 0}, {"flaky", "Hysteria2", 0}}},
      {"a member named again is listed where it first appears",
       R"({"proxies":{"K":{"type":"Selector","now":"a","all":["a","b","a","gone","b","gone"]},
           "a":{"type":"Vless"},"b":{"type":"Trojan","history":[{"delay":5}]}}})",
       "K",
       "a",
       {{"a", "Vless", 0}, {"b", "Trojan", 5}, {"gone", "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kv::parseMainGroup(c.json);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Group, c.wantGroup);
    EXPECT_EQ(got->Now, c.wantNow);
    EXPECT_EQ(got->Proxies, c.wantProxies);
  }
}

TEST(MainGroup, Failures) {
  struct Case {
    const char* name;
    const char* json;
    const char* wantPrefix;
  } cases[] = {
      {"only GLOBAL", R"({"proxies":{"GLOBAL":{"type":"Selector","all":["DIRECT"]},"DIRECT":{"type":"Direct"}}})",
       "группа выбора серверов не найдена"},
      {"no proxies key", R"({"other":{}})", "группа выбора серверов не найдена"},
      {"no selector", R"({"proxies":{"a":{"type":"URLTest","all":[]}}})", "группа выбора серверов не найдена"},
      {"not json", "<html>", "decode mihomo /proxies"},
      {"proxies not an object", R"({"proxies":[1,2]})", "decode mihomo /proxies"},
      {"delay not an integer", R"({"proxies":{"K":{"type":"Selector","all":[]},"p":{"history":[{"delay":1.5}]}}})",
       "decode mihomo /proxies"},
      {"type not a string", R"({"proxies":{"K":{"type":7}}})", "decode mihomo /proxies"},
      {"all not a list", R"({"proxies":{"K":{"type":"Selector","all":"p"}}})", "decode mihomo /proxies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kv::parseMainGroup(c.json);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text.starts_with(c.wantPrefix)) << got.error().text;
  }
}

TEST(Delays, DecodesIntegerObject) {
  auto ok = kv::parseDelays(R"({"NL":87,"DE":0,"Авто":1203})");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (std::map<std::string, long long>{{"NL", 87}, {"DE", 0}, {"Авто", 1203}}));
  auto empty = kv::parseDelays("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* bad : {R"({"NL":"87"})", R"({"NL":8.5})", "[1,2]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kv::parseDelays(bad));
  }
}

TEST(ControllerOwner, ListeningSocketsOfAPort) {
  // /proc/net/tcp and tcp6 as the kernel writes them (port 9090 = 0x2382).
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4711 1 0 100 0\n"
      "   1: 0100007F:2382 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 4712 1 0 20 4\n"
      "   2: 00000000:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4713 1 0 100 0\n"
      "   3: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0\n"
      "   4: garbage\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2382 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 5150 1 0 100 0\n";
  EXPECT_EQ(kv::listeningSocketInodes(tcp, 9090), (std::set<unsigned long>{4711}));  // not the connection, not inode 0
  EXPECT_EQ(kv::listeningSocketInodes(tcp, 9091), (std::set<unsigned long>{4713}));
  EXPECT_EQ(kv::listeningSocketInodes(tcp6, 9090), (std::set<unsigned long>{5150}));
  EXPECT_TRUE(kv::listeningSocketInodes(tcp, 80).empty());
  EXPECT_TRUE(kv::listeningSocketInodes("", 9090).empty());
}

TEST(ControllerOwner, PortOfTheAddress) {
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"127.0.0.1:9090", 9090},
      {"http://127.0.0.1:9091/", 9091},
      {"https://core.lan", 443},
      {"http://core", 80},
      {"[::1]:9092", 9092},
      {"[::1]", 0},
      {"core:", 0},
      {"core:99999", 0},
      {"core:9x", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(kv::controllerPortOf(c.addr), c.want);
  }
}

}  // namespace
