// The panel files as a browser and a plain client get them: gzip to the one
// that accepts it, the plain bytes otherwise, both revalidated by ETag.
#include "api/panel_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "api/web_assets.h"
#include "support/test_support.h"

namespace {

using kv::api::Request;
using kv::api::Response;

Response serve(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = "GET";
  req.path = path;
  for (auto& [k, v] : headers) req.headers.emplace(k, v);
  Response res;
  kv::api::servePanelFile(req, res);
  return res;
}

std::string header(const Response& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// What gzip makes of the bytes (the program of every build host, not ours).
std::string gunzip(const std::string& bytes) {
  kvtest::TempDir dir;
  const std::string in = dir.path() + "/f.gz", out = dir.path() + "/f";
  std::ofstream(in, std::ios::binary) << bytes;
  EXPECT_EQ(std::system(("gzip -dc " + in + " > " + out).c_str()), 0);
  return kvtest::readText(out);
}

TEST(PanelFiles, AcceptEncodingAsBrowsersSendIt) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"GZIP", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"x-gzip", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip ; q=0.000", false},
      {"*;q=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kv::api::acceptsGzip(c.value), c.gzip);
  }
}

TEST(PanelFiles, ServesGzipToThoseWhoAcceptIt) {
  ASSERT_EQ(kv::web::assets().size(), 4u);
  for (const auto& asset : kv::web::assets()) {
    const std::string path = asset.name == "index.html" ? "/" : "/" + std::string(asset.name);
    SCOPED_TRACE(path);
    const Response plain = serve(path);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, asset.data);
    EXPECT_EQ(header(plain, "Content-Encoding"), "");
    EXPECT_EQ(header(plain, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(plain, "ETag"), asset.etag);
    EXPECT_EQ(header(plain, "ETag").size(), 22u);  // a quoted tag of 20 hex digits

    const Response packed = serve(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(header(packed, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(packed, "Content-Type"), header(plain, "Content-Type"));
    EXPECT_NE(header(packed, "ETag"), header(plain, "ETag"));  // another representation
    ASSERT_GT(packed.body.size(), 10u);
    EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(packed.body.substr(4, 4), std::string(4, '\0'));  // no time stamp: builds repeat
    EXPECT_EQ(gunzip(packed.body), asset.data);
  }
  // Worth its while: the script and the style shrink to well under half.
  for (const auto& asset : kv::web::assets()) {
    if (asset.name == "app.js" || asset.name == "style.css") {
      EXPECT_LT(asset.gzip.size() * 3, asset.data.size());
    }
  }
}

TEST(PanelFiles, RevalidatesByEntityTag) {
  const Response first = serve("/app.js", {{"Accept-Encoding", "gzip"}});
  const std::string gzTag = header(first, "ETag");
  const std::string plainTag = header(serve("/app.js"), "ETag");
  struct Case {
    const char* name;
    std::string ifNoneMatch;
    bool gzip;
    int want;
  } cases[] = {
      {"the tag it got", gzTag, true, 304},
      {"the other form's tag", plainTag, true, 304},
      {"weak form, in a list", "\"old\", W/" + gzTag, true, 304},
      {"any", "*", false, 304},
      {"a stale tag", "\"0123456789abcdef0123\"", true, 200},
      {"the tag of another file", header(serve("/style.css"), "ETag"), false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h = {{"If-None-Match", c.ifNoneMatch}};
    if (c.gzip) h.emplace_back("Accept-Encoding", "gzip");
    const Response r = serve("/app.js", h);
    EXPECT_EQ(r.status, c.want);
    // The 304 carries what a cache updates, and the content type it keeps.
    EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(header(r, "ETag").empty());
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    if (c.want == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(header(r, "Content-Encoding"), "");
    }
  }
}

TEST(PanelFiles, TheFaviconIsEmbedded) {
  const Response r = serve("/favicon.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  EXPECT_TRUE(r.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_LT(r.body.size(), 1024u);
  // The page names it, so browsers do not ask for /favicon.ico.
  EXPECT_NE(serve("/").body.find(R"(<link rel="icon" href="/favicon.svg" type="image/svg+xml">)"), std::string::npos);
  EXPECT_EQ(serve("/favicon.ico").status, 404);
}

}  // namespace
