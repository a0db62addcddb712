#include "core/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, URLOrigin) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  } cases[] = {
      {"path and query go", "https://direct.example:8443/s/Tok3n/router?t=Tok3n#Tok3n", "https://direct.example:8443"},
      {"no port", "http://host.example/s/Tok3n", "http://host.example"},
      {"user info goes", "https://user:Pa55@host.example/x", "https://host.example"},
      {"'@' in the path is not user info", "https://host.example/s/a@b", "https://host.example"},
      {"query right after the host", "https://host.example?token=Tok3n", "https://host.example"},
      {"fragment right after the host", "https://host.example#Tok3n", "https://host.example"},
      {"backslash ends the host", "https://host.example\\Tok3n", "https://host.example"},
      {"IPv6 literal keeps its port", "http://[::1]:9090/proxies", "http://[::1]:9090"},
      {"bare origin unchanged", "http://127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"no scheme", "host.example:80/s/Tok3n", "host.example:80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::urlOrigin(c.url), c.want);
  }
}

TEST(Redact, URLsInsideText) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"quoted URL", "Get \"https://h.example/s/Tok3n/router\": timed out", "Get \"https://h.example\": timed out"},
      {"two URLs", "from http://a.example/x?y=1 to HTTPS://b.example:8443/s/Tok3n.",
       "from http://a.example to HTTPS://b.example:8443"},
      {"URL at the end", "HTTP 404 от http://h.example/s/Tok3n", "HTTP 404 от http://h.example"},
      {"angle brackets end a URL", "<https://h.example/Tok3n>", "<https://h.example>"},
      {"no URL", "ссылка подписки пуста", "ссылка подписки пуста"},
      {"scheme without authority", "see http://", "see http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::redactURLs(c.text), c.want);
  }
}

}  // namespace
