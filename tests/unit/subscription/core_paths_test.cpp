// The wall between the core's files and the agent's: what a profile may name
// for the core to write, download or read, in both cores' profiles, and the
// check of an installed profile before each start.
#include "subscription/core_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/json_util.h"
#include "core_view.h"
#include "subscription/mihomo_profile.h"
#include "subscription/singbox_profile.h"
#include "support/test_support.h"

namespace {

std::string hashedPath(const std::string& kind, const std::string& of) {
  return "files/" + kind + "/" + kv::crypto::sha256Hex(of).substr(0, 32);
}

TEST(StaysInCoreFiles, WithoutAHomeOnlyRelativePathsUnderFilesPass) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"files/rules/a.yaml", true},
      {"./files/a", true},
      {"files//a", true},
      {"files", false},
      {"files/", false},
      {"files/.", false},
      {"./state.json", false},
      {"../config.yaml", false},
      {"files/../state.json", false},
      {"files/a/../b", false},
      {"/etc/hotplug.d/x", false},
      {"filesx/a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kv::staysInCoreFiles(c.path, ""), c.want);
  }
  EXPECT_FALSE(kv::staysInCoreFiles(std::string("files/a\0b", 9), ""));
}

// Hostile providers, as a profile from anyone on the LAN could carry them,
// judged on what the core reads from the patched profile.
TEST(PatchMihomoYAML, ProvidersKeepTheirFilesInTheCoresFolder) {
  const std::string url = "http://198.51.100.1/r.yaml";
  struct Case {
    const char* name;
    std::string providers;
    // provider name -> the path the core reads for it ("" none); absent: the provider goes
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"over the agent's state",
       "rule-providers:\n  a:\n    type: http\n    url: " + url + "\n    path: ./state.json\n    interval: 60\n",
       {{"a", hashedPath("rules", url)}}},
      {"over the profile, climbing out",
       "rule-providers:\n  a:\n    type: http\n    url: " + url + "\n    path: ../config.yaml\n    interval: 60\n",
       {{"a", hashedPath("rules", url)}}},
      {"an absolute path a root shell runs",
       "proxy-providers:\n  p:\n    type: http\n    url: " + url + "\n    path: /etc/hotplug.d/iface/99-x\n",
       {{"p", hashedPath("proxies", url)}}},
      {"a quoted path that climbs out after going in",
       "rule-providers:\n  a: {type: http, url: '" + url + "', path: \"files/../../state.json\"}\n",
       {{"a", hashedPath("rules", url)}}},
      {"no path: the core's default would be beside its files",
       "rule-providers:\n  a:\n    type: http\n    url: " + url + "\n",
       {{"a", hashedPath("rules", url)}}},
      {"no path and no url: named after the provider",
       "proxy-providers:\n  mine:\n    type: http\n",
       {{"mine", hashedPath("proxies", "mine")}}},
      {"a path in the files folder stays",
       "rule-providers:\n  a:\n    type: http\n    url: " + url + "\n    path: ./files/rules/a.yaml\n",
       {{"a", "./files/rules/a.yaml"}}},
      {"a file provider reading elsewhere goes, the others stay",
       "rule-providers:\n  f:\n    type: file\n    path: ../state.json\n  ok:\n    type: file\n    path: "
       "files/ok.yaml\n",
       {{"ok", "files/ok.yaml"}}},
      {"an inline provider keeps no path",
       "rule-providers:\n  i:\n    type: inline\n    path: /etc/passwd\n    payload: [DOMAIN,a.example]\n",
       {{"i", ""}}},
      {"a merge key could bring any path in",
       "x-base: &b {type: http, url: '" + url +
           "', path: ../state.json}\n"
           "rule-providers:\n  m:\n    <<: *b\n  n:\n    type: http\n    url: " +
           url + "\n    path: files/n\n",
       {{"n", "files/n"}}},
      {"a path that is no plain text goes with its provider",
       "rule-providers:\n  t:\n    type: http\n    url: " + url + "\n    path: !!binary Li4vc3RhdGUuanNvbg==\n",
       {}},
  };
  kvtest::TempDir dir;
  std::vector<std::string> files;
  const std::string head =
      "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: g, type: select, proxies: [a]}\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto out = kv::PatchMihomoYAML(head + cases[i].providers + "rules:\n  - MATCH,g\n", "127.0.0.1:9090", "s", "smart",
                                   nullptr);
    ASSERT_TRUE(out) << out.error().text;
    files.push_back(dir.file(std::to_string(i) + ".yaml"));
    kvtest::writeText(files.back(), *out);
    // What the patch wrote passes the check before a start.
    EXPECT_TRUE(kv::checkCoreProfilePaths("mihomo", *out, dir.file("core")))
        << kv::errString(kv::checkCoreProfilePaths("mihomo", *out, dir.file("core"))) << "\n"
        << *out;
  }
  auto views = kvtest::coreView("mihomo", files);
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const kv::Json& doc = views[i]["doc"];
    std::map<std::string, std::string> got;
    for (const char* section : {"rule-providers", "proxy-providers"}) {
      if (!doc.contains(section) || !doc[section].is_object()) continue;
      for (const auto& [name, p] : doc[section].items()) got[name] = p.value("path", std::string());
    }
    EXPECT_EQ(got, cases[i].want) << views[i].dump();
  }
}

TEST(PatchSingboxJSON, DownloadsAndWritesLandInTheCoresFolder) {
  kv::setHostResolver(
      [](const std::string&) -> kv::Result<std::vector<std::string>> { return std::vector<std::string>{"192.0.2.1"}; });
  kvtest::TempDir dir;
  const std::string home = dir.file("core");
  const std::string profile = R"({"outbounds":[{"type":"direct","tag":"direct"}],
    "log":{"output":"state.json"},
    "route":{"geosite":{"path":"/etc/hotplug.d/iface/99-x","download_url":"http://198.51.100.1/x"},
             "geoip":{"download_url":"http://198.51.100.1/y"}},
    "inbounds":[{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":1080,
                 "tls":{"enabled":true,"acme":{"domain":["a.example"],"data_directory":"/etc/uci-defaults"}}}],
    "services":[{"type":"ssm-api","cache_path":"../state.json"},{"type":"derp","config_path":"files/derp.key"}]})";
  auto out = kv::PatchSingboxJSON(profile, "127.0.0.1:9090", "s", "smart", home);
  kv::setHostResolver({});
  ASSERT_TRUE(out) << out.error().text;
  auto doc = kv::parseJSON(*out);
  ASSERT_TRUE(doc);
  EXPECT_FALSE((*doc)["log"].contains("output"));
  EXPECT_EQ((*doc)["route"]["geosite"]["path"], "files/geosite.db");
  EXPECT_EQ((*doc)["route"]["geosite"]["download_url"], "http://198.51.100.1/x");
  EXPECT_EQ((*doc)["route"]["geoip"]["path"], "files/geoip.db");
  EXPECT_EQ((*doc)["inbounds"][0]["tls"]["acme"]["data_directory"], "files/acme");
  EXPECT_FALSE((*doc)["services"][0].contains("cache_path"));
  EXPECT_EQ((*doc)["services"][1]["config_path"], "files/derp.key");
  EXPECT_TRUE(kv::checkCoreProfilePaths("singbox", *out, home));
}

// The installed profile is judged again before every start: by hand, by an
// older agent, or through a link planted since the install.
TEST(CheckCoreProfilePaths, NamesThePathThatLeaves) {
  kvtest::TempDir dir;
  const std::string home = dir.file("core");
  kvtest::writeText(home + "/files/ok/.keep", "");
  ASSERT_EQ(::symlink(dir.path().c_str(), (home + "/files/up").c_str()), 0);
  struct Case {
    const char* name;
    const char* core;
    std::string profile;
    std::string wantError;  // a part of it; empty: passes
  };
  const Case cases[] = {
      {"mihomo provider in the files", "mihomo", "rule-providers:\n  a:\n    type: http\n    path: files/ok/a\n", ""},
      {"mihomo provider over the state", "mihomo", "rule-providers:\n  a:\n    type: http\n    path: ./state.json\n",
       "rule-providers.a.path ./state.json"},
      {"mihomo provider through a link", "mihomo", "proxy-providers:\n  p:\n    type: http\n    path: files/up/x\n",
       "proxy-providers.p.path files/up/x"},
      {"mihomo profile the reader refuses, naming a path", "mihomo", "- path: ../x\n", "профиль ядра не читается"},
      {"mihomo profile the reader refuses, naming none", "mihomo", "just text", ""},
      {"sing-box log in the files", "singbox", R"({"log":{"output":"files/ok/box.log"}})", ""},
      {"sing-box log over the state", "singbox", R"({"log":{"output":"../state.json"}})", "log.output ../state.json"},
      {"sing-box cache through a link", "singbox", R"({"experimental":{"cache_file":{"path":"files/up/c.db"}}})",
       "experimental.cache_file.path files/up/c.db"},
      {"sing-box geosite elsewhere", "singbox", R"({"route":{"geosite":{"path":"/etc/uci-defaults/x"}}})",
       "route.geosite.path /etc/uci-defaults/x"},
      {"sing-box local rule set elsewhere", "singbox",
       R"({"route":{"rule_set":[{"type":"local","tag":"r","path":"/etc/shadow"}]}})",
       "route.rule_set.path /etc/shadow"},
      {"sing-box Tailscale state elsewhere", "singbox",
       R"({"endpoints":[{"type":"tailscale","tag":"ts","state_directory":"/etc/init.d"}]})",
       "endpoints.state_directory /etc/init.d"},
      {"sing-box profile that is no JSON", "singbox", "{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = kv::checkCoreProfilePaths(c.core, c.profile, home);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << kv::errString(st);
    } else {
      EXPECT_NE(kv::errString(st).find(c.wantError), std::string::npos) << kv::errString(st);
    }
  }
}

}  // namespace
