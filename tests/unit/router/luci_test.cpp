// Where LuCI answers, from uhttpd's configuration as OpenWrt writes it.
#include "router/luci.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs_root.h"
#include "fs_root_guard.h"
#include "support/test_support.h"

namespace {

TEST(Luci, PortFromUhttpdConfiguration) {
  const std::string stock =
      "config uhttpd 'main'\n"
      "\tlist listen_http '0.0.0.0:80'\n"
      "\tlist listen_http '[::]:80'\n"
      "\tlist listen_https '0.0.0.0:443'\n"
      "\tlist listen_https '[::]:443'\n"
      "\toption redirect_https '0'\n";
  struct Case {
    const char* name;
    std::string config;
    int want;
  } cases[] = {
      {"stock OpenWrt: plain port 80", stock, 80},
      {"redirect to HTTPS (luci-ssl)", stock + "\toption redirect_https '1'\n", 443},
      {"HTTPS only", "config uhttpd 'main'\n\tlist listen_https '0.0.0.0:443'\n", 443},
      {"plain only, on another address form", "config uhttpd main\n\tlist listen_http 80\n", 80},
      {"double quotes and a comment", "config uhttpd \"main\" # web\n\tlist listen_https \"[::]:443\"\n", 443},
      {"another instance on 443 does not count",
       "config uhttpd 'main'\n\tlist listen_http '0.0.0.0:80'\n"
       "config uhttpd 'other'\n\tlist listen_https '0.0.0.0:443'\n\toption redirect_https '1'\n",
       80},
      {"main after another",
       "config uhttpd 'x'\n\tlist listen_http ':80'\nconfig uhttpd 'main'\n\tlist listen_https ':443'\n", 443},
      {"no uhttpd section: its default", "config cert 'defaults'\n\toption days '730'\n", 80},
      {"empty", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::luciPortOf(c.config), c.want);
  }
}

// Only OpenWrt with LuCI installed gets a link.
TEST(Luci, DetectedOnlyWhereItIsInstalled) {
  kvtest::TempDir root;
  kvtest::FsRootGuard guard(root.path());
  EXPECT_EQ(kv::detectLuciPort(), 0);  // not OpenWrt
  kvtest::writeText(root.path() + "/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  EXPECT_EQ(kv::detectLuciPort(), 0);  // OpenWrt without LuCI
  kvtest::writeText(root.path() + "/www/cgi-bin/luci", "");
  EXPECT_EQ(kv::detectLuciPort(), 80);  // no uhttpd configuration: its default
  kvtest::writeText(root.path() + "/etc/config/uhttpd",
                    "config uhttpd 'main'\n\tlist listen_https '0.0.0.0:443'\n\toption redirect_https '1'\n");
  EXPECT_EQ(kv::detectLuciPort(), 443);
}

}  // namespace
