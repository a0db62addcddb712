// The next step told beside an error: by what failed and who failed, and the
// HTTP client's English kept apart from the first line.
#include "api/error_hints.h"

#include <gtest/gtest.h>

#include "core/json_util.h"

namespace {

using kv::Error;
using kv::ErrorKind;
using kv::api::HintContext;
using kv::api::Peer;

TEST(ErrorHints, SayWhatToDoByKindAndPeer) {
  struct Case {
    const char* name;
    ErrorKind kind;
    Peer peer;
    HintContext context;
    std::string want;
  } cases[] = {
      {"provider unreachable",
       ErrorKind::Connect,
       Peer::Pairing,
       {},
       "Сервер KELVANOR недоступен. Проверьте интернет роутера или попробуйте позже."},
      {"download timed out",
       ErrorKind::Timeout,
       Peer::Subscription,
       {},
       "Сервер KELVANOR не ответил вовремя. Проверьте интернет роутера или попробуйте позже."},
      {"name does not resolve",
       ErrorKind::Resolve,
       Peer::Subscription,
       {},
       "Роутер не нашёл адрес сервера: проверьте интернет и DNS роутера."},
      {"TLS with the clock unset",
       ErrorKind::TLS,
       Peer::Subscription,
       {true, false},
       "Часы роутера не установлены, поэтому сертификат сервера не проверить. Дождитесь синхронизации времени (NTP) и "
       "повторите."},
      {"TLS without a CA bundle (before the clock)",
       ErrorKind::TLS,
       Peer::Mirror,
       {true, true},
       "На роутере нет корневых сертификатов: установите пакет ca-bundle и повторите."},
      {"TLS otherwise",
       ErrorKind::TLS,
       Peer::Pairing,
       {},
       "Защищённое соединение не прошло проверку. Проверьте дату и время на роутере и набор сертификатов (ca-bundle)."},
      {"refused code", ErrorKind::Refused, Peer::Pairing, {}, "Запросите новый код в боте."},
      {"subscription refused",
       ErrorKind::Refused,
       Peer::Subscription,
       {},
       "Сервер не выдал подписку: проверьте в боте, что она активна, или получите новую ссылку."},
      {"provider failing",
       ErrorKind::Unavailable,
       Peer::Subscription,
       {},
       "Сервер KELVANOR временно не работает. Попробуйте позже."},
      {"IP check unreachable",
       ErrorKind::Connect,
       Peer::IPCheck,
       {},
       "Сервис проверки IP недоступен. Проверьте интернет роутера или попробуйте позже."},
      {"core controller silent",
       ErrorKind::Timeout,
       Peer::Core,
       {},
       "Ядро VPN не ответило вовремя. Подождите немного или выключите и снова включите VPN."},
      {"core program missing",
       ErrorKind::CoreMissing,
       Peer::Core,
       {},
       "Программа ядра не установлена: установите пакет mihomo или sing-box и включите VPN снова."},
      {"a fault of the router's own: no hint", ErrorKind::SaveFailed, Peer::Subscription, {}, ""},
      {"anything else: no hint", ErrorKind::Other, Peer::Pairing, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::api::hintFor(Error("x", c.kind), c.peer, c.context), c.want);
  }
}

TEST(ErrorHints, ReplyKeepsTheTextAndNamesTheTechnicalPart) {
  Error cause("Get \"https://direct.example:8443\": Couldn't connect to server", ErrorKind::Connect);
  cause.detail = cause.text;
  const std::string text = "не удалось скачать подписку: " + cause.text;
  kv::api::Response res;
  kv::api::writeFailure(res, 502, text, cause, Peer::Subscription, {});
  EXPECT_EQ(res.status, 502);
  auto j = kv::Json::parse(res.body);
  EXPECT_EQ(j["error"], text);  // unchanged
  EXPECT_EQ(j["detail"], cause.text);
  EXPECT_EQ(j["hint"], "Сервер KELVANOR недоступен. Проверьте интернет роутера или попробуйте позже.");
  EXPECT_TRUE(res.body.starts_with("{\"detail\""));  // a dictionary: keys in byte order

  // A text that does not end with the client's words (a layer replaced
  // them) gets no detail; one without a hint is the plain error object.
  EXPECT_EQ(kv::api::detailOf("не удалось получить SHA256SUMS с зеркала", cause), "");
  kv::api::writeFailure(res, 500, "ошибка", Error("ошибка"), Peer::Core, {});
  EXPECT_EQ(res.body, "{\"error\":\"ошибка\"}\n");
}

}  // namespace
